#pragma once
// The details the journal keeps of a run: "name=value" lines, one a detail, written by
// the run and read back by its report and the journal's browsing.

#include <QString>
#include <cstdint>
#include <map>
#include <string>

namespace kx {

// One detail's line, "name=value\n"; a line break in the value becomes a blank, since it
// would start another line.
std::string detail(const char* name, const QString& value);
std::string detail(const char* name, std::int64_t value);

// A run's details, name by name; a line without "=" is passed over.
std::map<std::string, std::string> parseDetails(const std::string& details);
// The detail `name` as a number; 0 when it is missing or not one.
std::int64_t detailNumber(const std::map<std::string, std::string>& details, const char* name);

}  // namespace kx
