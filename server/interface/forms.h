#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

/// Form fields by name: the first value given for each name.
using formFields = std::map<std::string, std::string, std::less<>>;

/// Decodes %XX escapes (hex digits of either case); absent when an escape is malformed. A "+"
/// stays a "+" unless plusAsBlank.
std::optional<std::string> percentDecode(std::string_view text, bool plusAsBlank = false);

/// Adds the pairs of an url-encoded text (pairs separated by "&", name and value by the first
/// "="; + reads as a blank) to fields, keeping names already present. A pair whose name or value
/// does not decode is skipped, and so is an empty pair.
void parseUrlEncoded(std::string_view text, formFields& fields);

/// The boundary parameter of a "multipart/form-data" Content-Type; absent for any other type.
std::optional<std::string> multipartBoundary(std::string_view contentType);

/// Adds the plain fields of a multipart/form-data body to fields, keeping names already present.
/// Parts that carry a file name are uploads, not fields, and are skipped. Parsing stops at the
/// first malformed part; the fields before it stay.
void parseMultipart(std::string_view body, std::string_view boundary, formFields& fields);

/// True when the Content-Type names the media type (compared without regard to case, parameters
/// ignored).
bool mediaTypeIs(std::string_view contentType, std::string_view mediaType);
