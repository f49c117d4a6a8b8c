// service_files (platform, internal): the file helpers the two halves of
// the service store share. Each returns 0 or an error code of
// service_store.h (EACCES and EPERM read as SVC_ERR_ACCESS_DENIED, other
// errno values negated). write_file replaces a file whole (written aside,
// then renamed); append_file adds one line in one write; read_file reads
// at most 1 MiB. record_dir is the record folder of a key ("" for a name
// that is refused); write_status records the current status and adds its
// line to the history.
#pragma once

#include <string>
#include <string_view>

#include "platform/service_store.h"

namespace mavex::platform {

int sys_error(int err);
int make_dirs(const std::string& path);
int write_file(const std::string& path, std::string_view bytes);
int append_file(const std::string& path, std::string_view bytes);
int read_file(const std::string& path, std::string* bytes);
std::string record_dir(std::string_view key);
std::string status_line(const svc_status& s);
bool parse_status(const char* text, svc_status* s);
int write_status(std::string_view key, const svc_status& s);

}  // namespace mavex::platform
