// The service store: names that cannot leave the folder, names compared
// without case, values kept byte for byte, status without a process, and
// message boxes written to a file.
#include "platform/service_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace mavex::platform {
namespace {

namespace fs = std::filesystem;

// Gives each test a fresh store under a unique mkdtemp folder. The store is the services
// subfolder, which SetUp does not create, and MAVEX_SERVICE_DIR points the code at it.
class service_store : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/mavex-store-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        store_ = root_ + "/services";
        // The final 1 overwrites any value already in the environment.
        setenv("MAVEX_SERVICE_DIR", store_.c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("MAVEX_SERVICE_DIR");
        // Removes the whole temporary root, so records left by a failed test do not reach the next
        // one.
        fs::remove_all(root_);
    }
    static svc_config config(const std::string& key, const std::string& display)
    {
        svc_config c;
        c.key = key;
        c.display = display;
        // The path is quoted and the description holds a newline, so reading back checks that
        // quotes and line breaks survive.
        c.binary_path = "\"/usr/bin/true\"";
        c.description = "a service\nwith two lines";
        // The length 11 is needed because the literal holds NUL bytes; without it the string would
        // end after Tcpip.
        c.dependencies = std::string("Tcpip\0Afd\0\0", 11);
        return c;
    }
    static std::string file(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string root_, store_;
};

TEST_F(service_store, names_that_could_leave_the_folder_or_break_a_line_are_refused)
{
    const std::string refused[] = {"",
                                   "..",
                                   "a..b",
                                   "../x",
                                   "a/b",
                                   "/abs",
                                   "a\\b",
                                   "a\nb",
                                   "a\rb",
                                   "\x01x",
                                   std::string(257, 'n'),
                                   std::string("a\0b", 3)};
    for (const std::string& name : refused) {
        // Each refused name must also make svc_create fail with SVC_ERR_INVALID_NAME.
        EXPECT_FALSE(service_name_ok(name)) << name;
        EXPECT_EQ(svc_create(config(name, "display")), SVC_ERR_INVALID_NAME) << name;
    }
    // 256 characters is accepted where 257 was refused, and a dot alone at the start or middle is
    // allowed.
    for (const std::string& name : {std::string("mavex-service"), std::string("My Service"),
                                    std::string(".x"), std::string("a.b"), std::string(256, 'n')})
        EXPECT_TRUE(service_name_ok(name)) << name;
    // No refused create may leave anything behind: the store is either never made or still empty.
    EXPECT_FALSE(fs::exists(store_) && !fs::is_empty(store_));
}

TEST_F(service_store, a_record_is_one_folder_inside_the_store_named_in_lower_case)
{
    ASSERT_EQ(svc_create(config("Odd.Name %:*", "Odd")), 0);
    std::vector<std::string> names;
    // Listing the folder directly checks the name on disk, not what the store's own lookups
    // report.
    for (const auto& e : fs::directory_iterator(store_)) names.push_back(e.path().filename().string());
    ASSERT_EQ(names.size(), 1u);
    // The key is lowercased, and '.', ' ', '%', ':' and '*' each become % plus two uppercase hex
    // digits. So "Odd.Name %:*" gives odd%2Ename%20%25%3A%2A.
    EXPECT_EQ(names[0], "odd%2Ename%20%25%3A%2A");
    EXPECT_EQ(svc_exists("ODD.NAME %:*"), 0);
    // Lookups ignore case, so a second key that differs only in case counts as the same record.
    EXPECT_EQ(svc_create(config("odd.name %:*", "Other")), SVC_ERR_EXISTS);
}

TEST_F(service_store, settings_come_back_as_written_and_display_names_are_unique_without_case)
{
    ASSERT_EQ(svc_create(config("svc_a", "Service A")), 0);
    svc_config back;
    // The key is looked up in upper case, yet it comes back with the case it was created with.
    ASSERT_EQ(svc_read_config("SVC_A", &back), 0);
    EXPECT_EQ(back.key, "svc_a");
    EXPECT_EQ(back.display, "Service A");
    EXPECT_EQ(back.description, "a service\nwith two lines");
    EXPECT_EQ(back.dependencies, std::string("Tcpip\0Afd\0\0", 11));
    EXPECT_EQ(back.binary_path, "\"/usr/bin/true\"");
    std::string key;
    ASSERT_EQ(svc_key_for_display("SERVICE a", &key), 0);
    EXPECT_EQ(key, "svc_a");
    EXPECT_EQ(svc_key_for_display("Service B", &key), SVC_ERR_NOT_INSTALLED);
    // Display names are unique regardless of case, and a clash is reported as
    // SVC_ERR_DUPLICATE_NAME rather than SVC_ERR_EXISTS.
    EXPECT_EQ(svc_create(config("svc_b", "service a")), SVC_ERR_DUPLICATE_NAME);
}

TEST_F(service_store, values_are_kept_byte_for_byte_with_their_type)
{
    ASSERT_EQ(svc_create(config("svc", "Svc")), 0);
    // The block is 25 bytes, including NULs and a 0xff byte, so the explicit length is what keeps
    // all of it.
    const std::string block("/bin/mavex\0-c\0\xff\x01 word \0\0", 25);
    ASSERT_EQ(svc_value_write("svc", "args", "REG_BINARY", block), 0);
    std::string type, bytes;
    ASSERT_EQ(svc_value_read("SVC", "args", &type, &bytes), 0);
    EXPECT_EQ(type, "REG_BINARY");
    EXPECT_EQ(bytes, block);
    // The value is stored as the raw bytes of a file under Parameters, with no encoding.
    EXPECT_EQ(file(store_ + "/svc/Parameters/args"), block);
    // A missing value gives a negative errno, while an unknown service gives
    // SVC_ERR_NOT_INSTALLED.
    EXPECT_EQ(svc_value_read("svc", "path", &type, &bytes), -ENOENT);
    EXPECT_EQ(svc_value_write("svc", "../x", "REG_SZ", "x"), SVC_ERR_INVALID_NAME);
    // A value name ending in .type is refused, as well as one that leaves the folder.
    EXPECT_EQ(svc_value_write("svc", "args.type", "REG_SZ", "x"), SVC_ERR_INVALID_NAME);
    EXPECT_EQ(svc_value_write("none", "args", "REG_SZ", "x"), SVC_ERR_NOT_INSTALLED);
}

TEST_F(service_store, a_service_that_never_ran_is_stopped_and_cannot_be_controlled)
{
    svc_status st;
    EXPECT_EQ(svc_query("svc", &st), SVC_ERR_NOT_INSTALLED);
    ASSERT_EQ(svc_create(config("svc", "Svc")), 0);
    ASSERT_EQ(svc_query("svc", &st), 0);
    EXPECT_EQ(st.state, SVC_STOPPED);
    // Stopping a service that is not running fails with SVC_ERR_NOT_ACTIVE but still fills st.
    EXPECT_EQ(svc_control("svc", SVC_CONTROL_STOP, &st), SVC_ERR_NOT_ACTIVE);
    EXPECT_EQ(st.state, SVC_STOPPED);
    // A record that says running but whose process is gone reads as stopped.
    std::ofstream(store_ + "/svc/status") << "16 4 1 0 0 0 0\n";
    // The pid is one no running process is expected to have, so the query must report the service
    // as stopped.
    std::ofstream(store_ + "/svc/pid") << "999999999\n";
    ASSERT_EQ(svc_query("svc", &st), 0);
    EXPECT_EQ(st.state, SVC_STOPPED);
    // Delete takes the key in any case and removes the whole record folder, leaving the store
    // empty.
    ASSERT_EQ(svc_delete("SVC"), 0);
    EXPECT_EQ(svc_exists("svc"), SVC_ERR_NOT_INSTALLED);
    EXPECT_TRUE(fs::is_empty(store_));
}

TEST_F(service_store, a_start_of_a_program_that_cannot_run_fails_and_leaves_it_stopped)
{
    svc_config c = config("svc", "Svc");
    // The quoted path names a file inside the temporary root that is never created.
    c.binary_path = "\"" + root_ + "/missing\"";
    ASSERT_EQ(svc_create(c), 0);
    EXPECT_EQ(svc_start("svc"), -ENOENT);
    svc_status st;
    ASSERT_EQ(svc_query("svc", &st), 0);
    EXPECT_EQ(st.state, SVC_STOPPED);
    // The history file gains one line per status change: the pending start, then the stop with its
    // exit code.
    EXPECT_EQ(file(store_ + "/svc/history"),
              "START_PENDING state=2 accepted=0 exit=0 checkpoint=0 wait=0\n"
              "STOPPED state=1 accepted=0 exit=2 checkpoint=0 wait=0\n");
}

TEST_F(service_store, message_boxes_are_lines_of_a_file_in_the_store)
{
    // Each call appends one "title: text" line to the messages file, in call order.
    message_box("mavex-zq", "first");
    message_box("mavex-zq", "second");
    EXPECT_EQ(file(store_ + "/messages"), "mavex-zq: first\nmavex-zq: second\n");
}

TEST_F(service_store, the_default_folder_is_under_the_users_state_folder)
{
    // Without the override, the folder comes from XDG_STATE_HOME, else from HOME, and from /tmp
    // when HOME is unset.
    unsetenv("MAVEX_SERVICE_DIR");
    setenv("XDG_STATE_HOME", "/state", 1);
    EXPECT_EQ(service_store_dir(), "/state/mavex/services");
    unsetenv("XDG_STATE_HOME");
    EXPECT_EQ(service_store_dir(),
              std::string(getenv("HOME") ? getenv("HOME") : "/tmp") + "/.local/state/mavex/services");
}

}  // namespace
}  // namespace mavex::platform
