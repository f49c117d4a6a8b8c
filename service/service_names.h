// service_names: the service's key name ("mavex-service" until -S or the
// service store names another) and display name, shared by the service
// process and the -t commands. Set once, before any thread reads them.
#pragma once

#include <string>

namespace mavex::service {

const std::string& key_name();
void set_key_name(const std::string& key);
const std::string& service_name();
void set_service_name(const std::string& name);

}  // namespace mavex::service
