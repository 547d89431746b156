#pragma once

#include <string>
#include <string_view>

/// A weak entity tag for a body, W/"<16 hex digits>": equal bodies get equal tags within one run
/// of the process. Weak, because the same body goes out compressed or not.
std::string entityTag(std::string_view body);

/// True when an If-None-Match field value names the tag: "*", or a list of entity tags one of
/// which is the tag by the weak comparison (W/ prefixes ignored). A value that does not parse
/// names nothing from the point where it stops parsing.
bool noneMatchNames(std::string_view ifNoneMatch, std::string_view tag);
