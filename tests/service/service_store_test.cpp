// The service store: names that cannot leave the folder, names compared
// without case, values kept byte for byte, status without a process, and
// message boxes written to a file; no store without a home, none another
// user could change, no record with a file another user could change (the
// caller's own control socket, merely too open, is made private instead),
// no file through a link; an end without a report, and deletion of a
// running service.
#include "service/service_store.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "tests/support/log_lines.h"

namespace mavex::service {
namespace {

namespace fs = std::filesystem;

class service_store : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each test gets a fresh private folder; the store is a subfolder that is not made here,
        // so the service calls must create it when first needed.
        char tmpl[] = "/tmp/mavex-store-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        store_ = root_ + "/services";
        // Points the store at this test's folder, replacing any value already set.
        setenv("MAVEX_SERVICE_DIR", store_.c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("MAVEX_SERVICE_DIR");
        // Removing the whole temporary folder also removes any record, link or script a test left
        // behind.
        fs::remove_all(root_);
    }
    // A config with a quoted program path, a description holding a newline, and a dependency list
    // built with an explicit length of 11 so the embedded NULs and the final double NUL are kept
    // rather than cut off at the first one.
    static svc_config config(const std::string& key, const std::string& display)
    {
        svc_config c;
        c.key = key;
        c.display = display;
        c.binary_path = "\"/usr/bin/true\"";
        c.description = "a service\nwith two lines";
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
    // The refused set covers an empty name, .. alone or inside a name, forward and back slashes,
    // line breaks, a control byte, 257 characters and an embedded NUL; the accepted set below
    // shows 256 characters is still allowed and a dot on its own is fine.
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
        EXPECT_FALSE(service_name_ok(name)) << name;
        EXPECT_EQ(svc_create(config(name, "display")), SVC_ERR_INVALID_NAME) << name;
    }
    for (const std::string& name : {std::string("mavex-service"), std::string("My Service"),
                                    std::string(".x"), std::string("a.b"), std::string(256, 'n')})
        EXPECT_TRUE(service_name_ok(name)) << name;
    // None of the refused names may have left anything in the store, whether or not the store
    // folder was created.
    EXPECT_FALSE(fs::exists(store_) && !fs::is_empty(store_));
}

TEST_F(service_store, a_record_is_one_folder_inside_the_store_named_in_lower_case)
{
    ASSERT_EQ(svc_create(config("Odd.Name %:*", "Odd")), 0);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(store_)) names.push_back(e.path().filename().string());
    ASSERT_EQ(names.size(), 1u);
    // Traced: lower case first, then each byte that is not a letter is written as % and two
    // upper-case hex digits, so . gives %2E, a blank %20, % itself %25, : %3A and * %2A.
    EXPECT_EQ(names[0], "odd%2Ename%20%25%3A%2A");
    // Lookups fold case before encoding, so the upper-case spelling finds the same folder and a
    // create in lower case collides with it.
    EXPECT_EQ(svc_exists("ODD.NAME %:*"), 0);
    EXPECT_EQ(svc_create(config("odd.name %:*", "Other")), SVC_ERR_EXISTS);
}

TEST_F(service_store, settings_come_back_as_written_and_display_names_are_unique_without_case)
{
    ASSERT_EQ(svc_create(config("svc_a", "Service A")), 0);
    svc_config back;
    // Reads by an upper-case key, yet the stored key comes back in the case it was created with.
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
    // A second service may not reuse a display name that differs only in case.
    EXPECT_EQ(svc_create(config("svc_b", "service a")), SVC_ERR_DUPLICATE_NAME);
}

TEST_F(service_store, values_are_kept_byte_for_byte_with_their_type)
{
    ASSERT_EQ(svc_create(config("svc", "Svc")), 0);
    // The length 25 takes in the literal's own closing NUL, so the block holds bytes 0xFF and 0x01
    // and ends in three NULs, all of which must survive the round trip.
    const std::string block("/bin/mavex\0-c\0\xff\x01 word \0\0", 25);
    ASSERT_EQ(svc_value_write("svc", "args", "REG_BINARY", block), 0);
    std::string type, bytes;
    ASSERT_EQ(svc_value_read("SVC", "args", &type, &bytes), 0);
    EXPECT_EQ(type, "REG_BINARY");
    EXPECT_EQ(bytes, block);
    // The value's bytes are stored unchanged in a file named after the value inside the record's
    // Parameters folder.
    EXPECT_EQ(file(store_ + "/svc/Parameters/args"), block);
    EXPECT_EQ(svc_value_read("svc", "path", &type, &bytes), -ENOENT);
    EXPECT_EQ(svc_value_write("svc", "../x", "REG_SZ", "x"), SVC_ERR_INVALID_NAME);
    // A value named args.type is refused, as that name is the file holding the type of args.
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
    EXPECT_EQ(svc_control("svc", SVC_CONTROL_STOP, &st), SVC_ERR_NOT_ACTIVE);
    EXPECT_EQ(st.state, SVC_STOPPED);
    // A record that says running but whose process is gone reads as stopped.
    std::ofstream(store_ + "/svc/status") << "16 4 1 0 0 0 0\n";
    // A pid far above those in normal use, so no live process answers to it.
    std::ofstream(store_ + "/svc/pid") << "999999999\n";
    ASSERT_EQ(svc_query("svc", &st), 0);
    EXPECT_EQ(st.state, SVC_STOPPED);
    // Deletion accepts the key in any case and removes the record folder, leaving the store empty.
    ASSERT_EQ(svc_delete("SVC"), 0);
    EXPECT_EQ(svc_exists("svc"), SVC_ERR_NOT_INSTALLED);
    EXPECT_TRUE(fs::is_empty(store_));
}

TEST_F(service_store, a_start_of_a_program_that_cannot_run_fails_and_leaves_it_stopped)
{
    svc_config c = config("svc", "Svc");
    // The program path is quoted and points at a file that does not exist in the test folder.
    c.binary_path = "\"" + root_ + "/missing\"";
    ASSERT_EQ(svc_create(c), 0);
    EXPECT_EQ(svc_start("svc"), -ENOENT);
    svc_status st;
    ASSERT_EQ(svc_query("svc", &st), 0);
    EXPECT_EQ(st.state, SVC_STOPPED);
    // The failed start leaves two history lines: the pending state, then stopped with exit 2, the
    // value of ENOENT.
    EXPECT_EQ(file(store_ + "/svc/history"),
              "START_PENDING state=2 accepted=0 exit=0 checkpoint=0 wait=0\n"
              "STOPPED state=1 accepted=0 exit=2 checkpoint=0 wait=0\n");
}

TEST_F(service_store, message_boxes_are_lines_of_a_file_in_the_store)
{
    add_message("mavex-zq", "first");
    add_message("mavex-zq", "second");
    // Each message is one line, prefixed by its source and a colon.
    EXPECT_EQ(file(store_ + "/messages"), "mavex-zq: first\nmavex-zq: second\n");
}

TEST_F(service_store, the_default_folder_is_under_the_users_state_folder)
{
    unsetenv("MAVEX_SERVICE_DIR");
    setenv("XDG_STATE_HOME", "/state", 1);
    EXPECT_EQ(service_store_dir(), "/state/mavex/services");
    unsetenv("XDG_STATE_HOME");
    // The saved HOME is restored afterwards; an empty saved value leaves HOME unset.
    const std::string home = getenv("HOME") ? getenv("HOME") : "";
    setenv("HOME", "/home/sysop", 1);
    EXPECT_EQ(service_store_dir(), "/home/sysop/.local/state/mavex/services");
    if (home.empty())
        unsetenv("HOME");
    else
        setenv("HOME", home.c_str(), 1);
}

TEST_F(service_store, without_a_home_there_is_no_store_and_the_error_names_the_variable)
{
    const std::string home = getenv("HOME") ? getenv("HOME") : "";
    unsetenv("MAVEX_SERVICE_DIR");
    unsetenv("XDG_STATE_HOME");
    unsetenv("HOME");
    // All results are gathered while HOME is unset and HOME is put back before any check, so the
    // environment is restored even when an expectation fails.
    const std::string dir = service_store_dir();
    const int create = svc_create(config("svc", "Svc"));
    const int exists = svc_exists("svc");
    add_message("mavex-zq", "nowhere");
    if (!home.empty()) setenv("HOME", home.c_str(), 1);
    EXPECT_EQ(dir, "");
    EXPECT_EQ(create, SVC_ERR_NO_STORE);
    EXPECT_EQ(exists, SVC_ERR_NO_STORE);
    EXPECT_NE(service_error_text(SVC_ERR_NO_STORE).find("set HOME"), std::string::npos);
}

// A store or record another user could change is refused whole: nothing
// is read from it, run from it or written into it.
TEST_F(service_store, a_store_or_record_another_user_could_change_is_refused)
{
    // These chown calls give files to another user, which succeeds only with the privilege to
    // change owners, as root has.
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    struct plant {
        const char* what;
        void (*make)(const std::string& store, uid_t other);
    };
    // Each plant spoils one thing after a sound record was made: the store's mode or owner, the
    // record's owner or mode, the record replaced by a link, or the owner of the folder above the
    // store.
    const plant plants[] = {
        {"store writable by others", [](const std::string& st, uid_t) { chmod(st.c_str(), 0777); }},
        {"store writable by its group", [](const std::string& st, uid_t) { chmod(st.c_str(), 0770); }},
        {"store of another user",
         [](const std::string& st, uid_t o) { ASSERT_EQ(chown(st.c_str(), o, 0), 0); }},
        {"record of another user",
         [](const std::string& st, uid_t o) { ASSERT_EQ(chown((st + "/svc").c_str(), o, 0), 0); }},
        {"record writable by others",
         [](const std::string& st, uid_t) { chmod((st + "/svc").c_str(), 0757); }},
        {"record that is a link",
         [](const std::string& st, uid_t) {
             // Moves the record to root_/real, beside the store, and leaves a link in its place
             // under the same name.
             fs::rename(st + "/svc", st + "/../real");
             fs::create_directory_symlink(st + "/../real", st + "/svc");
         }},
        {"folder above the store of another user",
         [](const std::string& st, uid_t o) {
             ASSERT_EQ(chown(fs::path(st).parent_path().c_str(), o, 0), 0);
         }},
    };
    for (const plant& p : plants) {
        SCOPED_TRACE(p.what);
        // Every round starts over: the store and any moved record are removed, and the root
        // folder's mode and owner are reset because the last plant changes its owner.
        fs::remove_all(store_);
        fs::remove_all(root_ + "/real");
        chmod(root_.c_str(), 0700);
        ASSERT_EQ(chown(root_.c_str(), geteuid(), getegid()), 0);
        svc_config c = config("svc", "Evil Svc");
        // The program path points at a script that, if ever run, creates root_/ran; the check at
        // the end of the round proves no start got through.
        c.binary_path = "\"" + root_ + "/planted\"";
        ASSERT_EQ(svc_create(c), 0);
        std::ofstream(root_ + "/planted") << "#!/bin/sh\ntouch " << root_ << "/ran\n";
        chmod((root_ + "/planted").c_str(), 0755);
        p.make(store_, nobody->pw_uid);
        svc_status st;
        svc_config back;
        std::string key;
        EXPECT_EQ(svc_exists("svc"), SVC_ERR_UNSAFE_STORE);
        EXPECT_EQ(svc_read_config("svc", &back), SVC_ERR_UNSAFE_STORE);
        EXPECT_EQ(svc_start("svc"), SVC_ERR_UNSAFE_STORE);
        EXPECT_EQ(svc_query("svc", &st), SVC_ERR_UNSAFE_STORE);
        EXPECT_EQ(svc_delete("svc"), SVC_ERR_UNSAFE_STORE);
        // Only a failure is required here; the test does not fix which error code it is.
        EXPECT_NE(svc_key_for_display("Evil Svc", &key), 0);
        EXPECT_NE(service_error_text(SVC_ERR_UNSAFE_STORE)
                      .find("not owned by this user or can be written by others"),
                  std::string::npos);
        EXPECT_FALSE(fs::exists(root_ + "/ran"));
    }
    // The last plant gave the root folder to the other user, so it is handed back to the test's
    // own user.
    ASSERT_EQ(chown(root_.c_str(), geteuid(), getegid()), 0);
}

// A file inside a record counts as much as the record: a config, a value,
// a pid file or a control socket another user could change is refused, and
// nothing runs from such a record, nor is anything in it changed. The one
// exception is the caller's own control socket that is merely writable by
// others, as an earlier build bound it under umask 002: each command that
// checks it makes it private, says so, and goes on.
TEST_F(service_store, a_record_with_a_file_another_user_could_change_is_refused_whole)
{
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const uid_t other = nobody->pw_uid;
    const std::string rec = store_ + "/svc";
    // Each entry names a file or folder in the record, says whether it is a folder so the modes
    // below can add the search bits, and gives the call that reads it.
    struct entry {
        const char* name;
        bool folder;
        int (*read)(const std::string& rec);  // reads the entry: refused
    };
    const entry entries[] = {
        {"config", false,
         [](const std::string&) {
             svc_config back;
             return svc_read_config("svc", &back);
         }},
        {"status", false,
         [](const std::string&) {
             svc_status st;
             return svc_query("svc", &st);
         }},
        {"pid", false,
         [](const std::string& r) {
             // The pid file is only read when the status says running, so the status is set that
             // way first.
             std::ofstream(r + "/status") << "16 4 1 0 0 0 0\n";
             svc_status st;
             return svc_query("svc", &st);
         }},
        {"history", false,
         [](const std::string& r) {
             // A process that is gone: its end is recorded, in the history too.
             std::ofstream(r + "/status") << "16 4 1 0 0 0 0\n";
             svc_status st;
             return svc_query("svc", &st);
         }},
        {"Parameters", true,
         [](const std::string&) {
             std::string type, bytes;
             return svc_value_read("svc", "args", &type, &bytes);
         }},
        {"Parameters/args", false,
         [](const std::string&) {
             std::string type, bytes;
             return svc_value_read("svc", "args", &type, &bytes);
         }},
        {"Parameters/args.type", false,
         [](const std::string&) {
             std::string type, bytes;
             return svc_value_read("svc", "args", &type, &bytes);
         }},
        {"control", false,
         [](const std::string& r) {
             // Running in this very process: the control would be sent.
             std::ofstream(r + "/status") << "16 4 1 0 0 0 0\n";
             // The test's own pid makes the service look alive, so the interrogate would go on to
             // the control socket.
             std::ofstream(r + "/pid") << getpid() << "\n";
             svc_status st;
             return svc_control("svc", SVC_CONTROL_INTERROGATE, &st);
         }},
    };
    // too_open marks faults that only widen the mode of the caller's own entry; for the control
    // socket these are the one case repaired rather than refused.
    struct fault {
        const char* what;
        bool too_open;  // the caller's own, only writable by others
        void (*make)(const std::string& path, bool folder, uid_t other, const std::string& aside);
    };
    const fault faults[] = {
        {"of another user", false,
         [](const std::string& p, bool, uid_t o, const std::string&) {
             // lchown acts on the entry itself, and a group of -1 leaves the group unchanged.
             ASSERT_EQ(lchown(p.c_str(), o, gid_t(-1)), 0);
         }},
        {"of another user and writable by everybody", false,
         [](const std::string& p, bool folder, uid_t o, const std::string&) {
             ASSERT_EQ(lchown(p.c_str(), o, gid_t(-1)), 0);
             ASSERT_EQ(chmod(p.c_str(), folder ? 0777 : 0666), 0);
         }},
        {"writable by its group", true,
         [](const std::string& p, bool folder, uid_t, const std::string&) {
             ASSERT_EQ(chmod(p.c_str(), folder ? 0770 : 0660), 0);
         }},
        {"writable by everybody", true,
         [](const std::string& p, bool folder, uid_t, const std::string&) {
             ASSERT_EQ(chmod(p.c_str(), folder ? 0777 : 0666), 0);
         }},
        {"a link", false,
         [](const std::string& p, bool, uid_t, const std::string& aside) {
             // The real entry is moved to the aside path and a link put where it was; whether
             // aside exists later tells which cases made a link.
             fs::rename(p, aside);
             fs::create_symlink(aside, p);
         }},
        {"a link to one writable by everybody", false,
         [](const std::string& p, bool folder, uid_t, const std::string& aside) {
             fs::rename(p, aside);
             ASSERT_EQ(chmod(aside.c_str(), folder ? 0777 : 0666), 0);
             fs::create_symlink(aside, p);
         }},
    };
    // The script is made once and serves every case.
    std::ofstream(root_ + "/planted") << "#!/bin/sh\ntouch " << root_ << "/ran\n";
    chmod((root_ + "/planted").c_str(), 0755);
    // The record each case starts from: every file there, and sound.
    const auto make_record = [&] {
        // Clears any aside copy and any ran marker left by the case before.
        fs::remove_all(store_);
        fs::remove_all(root_ + "/aside");
        fs::remove(root_ + "/ran");
        svc_config c = config("svc", "Svc");
        c.binary_path = "\"" + root_ + "/planted\"";
        ASSERT_EQ(svc_create(c), 0);
        // Writing a value creates the Parameters folder with args and args.type, so every entry in
        // the table exists.
        ASSERT_EQ(svc_value_write("svc", "args", "REG_BINARY", std::string("/bin/mavex\0-c\0\0", 15)), 0);
        std::ofstream(rec + "/pid") << "999999999\n";
        std::ofstream(rec + "/history") << "STOPPED state=1 accepted=0 exit=0 checkpoint=0 wait=0\n";
        // Binding a Unix socket at the record's control path creates the socket file; the copy
        // keeps the last byte of sun_path zero.
        const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(sock, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, (rec + "/control").c_str(), sizeof addr.sun_path - 1);
        ASSERT_EQ(bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
        close(sock);  // nothing listens: a control that got through would fail at once
        // The mode of the bound socket and of the files written above depends on the umask, so all
        // are set to 0600 and only the fault under test makes them unsafe.
        for (const char* f : {"pid", "history", "control"}) chmod((rec + "/" + f).c_str(), 0600);
    };

    // As made, the record is sound: it is installed and its program runs.
    make_record();
    EXPECT_EQ(svc_exists("svc"), 0);
    ASSERT_EQ(svc_start("svc"), 0);
    // Polls every 5 ms for up to 2000 rounds, about 10 seconds, for the script's marker.
    for (int i = 0; i < 2000 && !fs::exists(root_ + "/ran"); ++i) usleep(5000);
    ASSERT_TRUE(fs::exists(root_ + "/ran"));

    // The store path is resolved through any links, since the expected messages name the real path
    // of each entry.
    const std::string real_rec = fs::canonical(store_).string() + "/svc";
    const std::string made_private =
        "The service store file " + real_rec + "/control could be written by others; made private";
    // lstat reads the mode of a link itself, not of what it points to.
    const auto mode_of = [](const std::string& path) {
        struct stat st;
        EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
        return st.st_mode;
    };
    for (const entry& e : entries)
        for (const fault& f : faults) {
            SCOPED_TRACE(std::string(e.name) + " " + f.what);
            make_record();
            const std::string path = rec + "/" + e.name;
            f.make(path, e.folder, other, root_ + "/aside");
            // The aside path was removed when the record was made, so it exists only after a link
            // fault.
            const bool linked = fs::exists(root_ + "/aside");
            // Modes are taken before any command runs so the checks below can prove nothing was
            // changed.
            const mode_t made = mode_of(path), aside = linked ? mode_of(root_ + "/aside") : 0;
            test_support::log_lines log;
            // Three commands run, and the fault is reapplied before the second and third, so each
            // finds the socket too open, makes it 0600 and goes on; the log must then hold exactly
            // three such lines.
            if (std::string(e.name) == "control" && f.too_open) {
                // Made private by the check of the whole record, of the
                // control's way and of a start, each finding it too open.
                EXPECT_EQ(svc_exists("svc"), 0);
                EXPECT_EQ(mode_of(path), S_IFSOCK | 0600);
                f.make(path, e.folder, other, root_ + "/aside");
                // Passing the check, the control reaches a socket nobody listens on and reports
                // that the service is not active.
                EXPECT_EQ(e.read(rec), SVC_ERR_NOT_ACTIVE);  // let through: nothing listens
                EXPECT_EQ(mode_of(path), S_IFSOCK | 0600);
                f.make(path, e.folder, other, root_ + "/aside");
                // A status showing stopped, so the start is not refused as already running.
                std::ofstream(rec + "/status") << "16 1 0 0 0 0 0\n";
                EXPECT_EQ(svc_start("svc"), 0);
                for (int i = 0; i < 2000 && !fs::exists(root_ + "/ran"); ++i) usleep(5000);
                EXPECT_TRUE(fs::exists(root_ + "/ran"));
                EXPECT_EQ(mode_of(path), S_IFSOCK | 0600);
                EXPECT_EQ(log.count(core::LOG_ERROR, made_private), 3);
                continue;
            }
            // The refusal text names the real path of the entry that failed the check.
            const std::string refusal =
                real_rec + "/" + e.name + " is not owned by this user or can be written by others; refused";
            // The whole record is refused, even though only one entry in it is at fault.
            EXPECT_EQ(svc_exists("svc"), SVC_ERR_UNSAFE_STORE);
            EXPECT_NE(service_error_text(SVC_ERR_UNSAFE_STORE).find(refusal), std::string::npos)
                << service_error_text(SVC_ERR_UNSAFE_STORE);
            EXPECT_EQ(e.read(rec), SVC_ERR_UNSAFE_STORE);
            EXPECT_NE(service_error_text(SVC_ERR_UNSAFE_STORE).find(refusal), std::string::npos)
                << service_error_text(SVC_ERR_UNSAFE_STORE);
            // Stopped: only the check stands between the record and a start.
            if (std::string(e.name) != "status") std::ofstream(rec + "/status") << "16 1 0 0 0 0 0\n";
            EXPECT_EQ(svc_start("svc"), SVC_ERR_UNSAFE_STORE);
            // Gives a start that slipped through 20 ms to run the script before checking for its
            // marker.
            usleep(20000);
            EXPECT_FALSE(fs::exists(root_ + "/ran"));
            // Refused as found: neither it nor what a link leads to was
            // made private.
            EXPECT_EQ(mode_of(path), made);
            if (linked) {
                EXPECT_EQ(mode_of(root_ + "/aside"), aside);
            }
            // No refused case may log the made-private line; only the exempt socket case does.
            EXPECT_EQ(log.count(core::LOG_ERROR, made_private), 0);
        }
}

TEST_F(service_store, store_files_are_never_written_or_read_through_a_link)
{
    ASSERT_EQ(svc_create(config("svc", "Svc")), 0);
    std::ofstream(root_ + "/victim") << "precious\n";
    const std::string rec = store_ + "/svc";
    // The history file is a link to a file outside the store.
    fs::create_symlink(root_ + "/victim", rec + "/history");
    // A status that says running without its process: the end is recorded.
    std::ofstream(rec + "/status") << "16 4 1 0 0 0 0\n";
    std::ofstream(rec + "/pid") << "999999999\n";
    svc_status st;
    // With the status saying running and the process gone, the query would record the end in
    // history; it is refused instead and the linked file keeps its content.
    EXPECT_EQ(svc_query("svc", &st), SVC_ERR_UNSAFE_STORE);
    EXPECT_EQ(file(root_ + "/victim"), "precious\n");
    fs::remove(rec + "/history");
    // The real config is moved out and linked back, so reads of the config must also refuse the
    // link.
    fs::rename(rec + "/config", root_ + "/config");
    fs::create_symlink(root_ + "/config", rec + "/config");
    svc_config back;
    EXPECT_EQ(svc_read_config("svc", &back), SVC_ERR_UNSAFE_STORE);
    EXPECT_EQ(svc_exists("svc"), SVC_ERR_UNSAFE_STORE);
    fs::remove(rec + "/config");
    // add_message returns nothing, so the only check is that the linked file outside the store is
    // unchanged.
    fs::create_symlink(root_ + "/victim", store_ + "/messages");
    add_message("mavex-zq", "text");
    EXPECT_EQ(file(root_ + "/victim"), "precious\n");
}

TEST_F(service_store, every_accepted_name_has_a_record_of_its_own)
{
    // Encoding 256 % signs byte by byte would give 768 characters, past the 255 checked below, and
    // the two names ending in a and b differ only after 255 % signs, so each must still get its
    // own record.
    const std::string names[] = {std::string(256, 'n'), std::string(256, '%'), std::string(255, '%') + "a",
                                 std::string(255, '%') + "b", "Mail/Node\\1"};
    for (const std::string& display : names) {
        SCOPED_TRACE(display.substr(0, 8));
        // A key may not hold a slash or backslash, so the display name with them uses the form the
        // fallback key rule in the argument tests produces.
        const std::string key = display == "Mail/Node\\1" ? "Mail-Node=1" : display;
        ASSERT_EQ(svc_create(config(key, display)), 0);
        ASSERT_EQ(svc_value_write(key, "args", "REG_BINARY", "words"), 0);
        std::string type, bytes, back;
        EXPECT_EQ(svc_value_read(key, "args", &type, &bytes), 0);
        EXPECT_EQ(bytes, "words");
        EXPECT_EQ(svc_key_for_display(display, &back), 0);
        EXPECT_EQ(back, key);
    }
    size_t records = 0;
    for (const auto& e : fs::directory_iterator(store_)) {
        ++records;
        // 255 bytes is the usual limit for a single file name on Linux file systems.
        EXPECT_LE(e.path().filename().string().size(), 255u);
    }
    // One record per name: no two names were folded onto the same folder.
    EXPECT_EQ(records, std::size(names));
    for (const std::string& display : names)
        EXPECT_EQ(svc_delete(display == "Mail/Node\\1" ? "Mail-Node=1" : display), 0);
    EXPECT_TRUE(fs::is_empty(store_));
    // Only the key must be safe as a path; a display name is kept as given.
    EXPECT_TRUE(service_display_ok("a/b\\..c"));
    EXPECT_FALSE(service_display_ok(""));
    EXPECT_FALSE(service_display_ok("a\nb"));
}

TEST_F(service_store, an_end_without_the_last_report_is_recorded_once_and_a_zombie_has_ended)
{
    ASSERT_EQ(svc_create(config("svc", "Svc")), 0);
    // The child exits at once and is not reaped until the end of the test.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(0);
    // Not reaped yet: a zombie, which kill(pid, 0) still finds.
    for (int i = 0;
         i < 2000 && file("/proc/" + std::to_string(child) + "/stat").find(") Z") == std::string::npos; ++i)
        usleep(1000);
    // Marks the service running with the zombie's pid.
    std::ofstream(store_ + "/svc/status") << "16 4 1 0 0 0 0\n";
    std::ofstream(store_ + "/svc/pid") << child << "\n";
    svc_status st;
    ASSERT_EQ(svc_query("svc", &st), 0);
    EXPECT_EQ(st.state, SVC_STOPPED);
    // The vanished process is recorded as aborted; the history and status below show this code as
    // 1067.
    EXPECT_EQ(st.exit_code, static_cast<unsigned long>(SVC_ERR_PROCESS_ABORTED));
    // A second query must not record the end again: history holds one line.
    ASSERT_EQ(svc_query("svc", &st), 0);
    EXPECT_EQ(st.exit_code, static_cast<unsigned long>(SVC_ERR_PROCESS_ABORTED));
    EXPECT_EQ(file(store_ + "/svc/history"), "STOPPED state=1 accepted=0 exit=1067 checkpoint=0 wait=0\n");
    // The status file is rewritten as stopped, with the abort code in its fourth field.
    EXPECT_EQ(file(store_ + "/svc/status"), "16 1 0 1067 0 0 0\n");
    // Reaps the zombie so no child outlives the test.
    waitpid(child, nullptr, 0);
}

TEST_F(service_store, the_record_of_a_running_service_is_only_marked_for_deletion)
{
    ASSERT_EQ(svc_create(config("svc", "Svc")), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child waits in pause until it is killed, keeping its pid alive while the record is
    // deleted.
    if (child == 0) {
        pause();
        _exit(0);
    }
    std::ofstream(store_ + "/svc/status") << "16 4 1 0 0 0 0\n";
    std::ofstream(store_ + "/svc/pid") << child << "\n";
    bool marked = false;
    // A running service is not removed: the record stays, marked, and a start is refused.
    ASSERT_EQ(svc_delete("svc", &marked), 0);
    EXPECT_TRUE(marked);
    EXPECT_EQ(svc_exists("svc"), 0);
    EXPECT_EQ(svc_start("svc"), SVC_ERR_MARKED_FOR_DELETE);
    // The child is killed and reaped, so the next query finds the process gone, marks the service
    // stopped and removes the marked record.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    svc_status st;
    ASSERT_EQ(svc_query("svc", &st), 0);
    EXPECT_EQ(st.state, SVC_STOPPED);
    EXPECT_EQ(svc_exists("svc"), SVC_ERR_NOT_INSTALLED);
    EXPECT_TRUE(fs::is_empty(store_));
    // A stopped service goes at once.
    ASSERT_EQ(svc_create(config("svc", "Svc")), 0);
    // With no process recorded, deletion removes the record straight away and reports it as not
    // marked.
    ASSERT_EQ(svc_delete("svc", &marked), 0);
    EXPECT_FALSE(marked);
    EXPECT_EQ(svc_exists("svc"), SVC_ERR_NOT_INSTALLED);
}

}  // namespace
}  // namespace mavex::service
