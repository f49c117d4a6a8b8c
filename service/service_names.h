// service_names: the service's key name ("mavex-service" until -S or the
// service store names another) and display name, shared by the service
// process and the -t commands. Set once, before any thread reads them.
// text_type and bytes_type are the type words the install stores beside
// the record's two Parameters values, "path" (the working folder, with its
// NUL) and "args" (the argument block); installed records hold these
// words on disk, so they stay as they are.
#pragma once

#include <string>

namespace mavex::service {

constexpr const char* text_type = "REG_SZ";
constexpr const char* bytes_type = "REG_BINARY";

const std::string& key_name();
void set_key_name(const std::string& key);
const std::string& service_name();
void set_service_name(const std::string& name);

}  // namespace mavex::service
