#pragma once
// The one place that formats numbers and local times for messages, records and file
// names. Fixed decimals round the exact binary value to nearest, ties to even (as
// printf does), so 2.675 gives "2.67" and 0.125 gives "0.12". All functions are
// safe from any thread.
#include <cstdint>
#include <ctime>
#include <string>

namespace velmora::format {

// `value` with exactly `decimals` digits after the point.
std::string fixed(double value, int decimals);

// `value` rounded to `decimals` places as a number (the figure `fixed` would show).
double round_to(double value, int decimals);

// An integer with "," between groups of three digits: 1234567 -> "1,234,567".
std::string thousands(std::int64_t value);

// A size in the unit that fits it, for texts the user reads: "512 bytes", "1 byte",
// "4.5 KB", "215 MB", "1.3 GB" (KB = 1024 bytes, MB = 1024 KB, GB = 1024 MB). One
// decimal below 100 of the unit, none from 100 up; a figure that would read 1024
// moves to the next unit. Negative counts read as 0. The page's fmtSize does the same.
std::string size_text(std::int64_t bytes);

// A count with its noun, singular for exactly one: counted(1, "item", "items") ->
// "1 item", counted(1234, "file", "files") -> "1,234 files".
std::string counted(std::int64_t n, const char* one, const char* many);

// The local calendar time of `when` (thread-safe localtime).
std::tm local_tm(std::time_t when);

// "2026-12-15T21:05:07": local date and time, whole seconds, no zone.
std::string iso_local(const std::tm& t);
std::string iso_local_now();

// "9:05:07 PM": 12-hour clock without the hour's leading zero.
std::string clock12(const std::tm& t);

// "21:05:07": 24-hour clock.
std::string clock24(const std::tm& t);

// "20261215-210507": a stamp for file names.
std::string file_stamp(const std::tm& t);

}  // namespace velmora::format
