// The log facility: the process's own messages, one line each on standard error.
#pragma once

#include <string>
#include <string_view>

namespace logging {

// Writes "YYYY/MM/DD HH:MM:SS message" (local time) to standard error in one write,
// adding a newline unless the message ends in one. Thread-safe; lines never mix.
void print(std::string_view message);

// print(), then ends the process at once with exit status 1: no destructor, atexit
// handler or shutdown step runs.
[[noreturn]] void fatal(std::string_view message);

// The local date and time of `unix_seconds` as "YYYY/MM/DD HH:MM:SS".
std::string local_date_time(long long unix_seconds);

}  // namespace logging
