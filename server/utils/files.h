#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

/// "operation path: reason", the text of a failed system call on a file, errnum's reason in the
/// system's words.
std::string fileErrorText(std::string_view operation, const std::string& path, int errnum);

/// Writes all of bytes to fd, trying again after an interruption; false with errnum set when a
/// write fails (a write that takes nothing counts as ENOSPC).
bool writeWhole(int fd, std::string_view bytes, int& errnum);

/// Reads length bytes at offset of fd into out (resized to length); false with errnum set when a
/// read fails or the file ends first (EIO).
bool readWholeAt(int fd, std::string& out, std::size_t length, std::uint64_t offset, int& errnum);
