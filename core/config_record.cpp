// config_record: defaults, checks, password file, use counts and reload.
#include "core/config_record.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/config_read.h"
#include "core/files.h"
#include "core/flags.h"
#include "core/guarded.h"
#include "core/kw_node.h"
#include "core/log.h"
#include "core/nodes.h"
#include "core/options.h"
#include "core/resolver.h"
#include "core/script_hooks.h"
#include "core/sync.h"
#include "core/text.h"
#include "core/words.h"
#include "platform/owners.h"

namespace mavex::core {

config_record* work_config = nullptr;

namespace {

// The record in force and the use counts of every record still held. A
// record's count is its holders: the registry while it is in force, and
// each thread or session that took it; the last release unloads it.
// Reached only under config_lock. Constant-initialised, so a late thread
// never meets it unbuilt or destroyed.
class config_registry {
public:
    bool in_force() const { return current_ != nullptr; }
    void set_current(config_record* rec) { current_ = rec; }

    // The record in force with one more use, or nullptr.
    config_record* take_current()
    {
        if (current_) add_use(current_);
        return current_;
    }

    void add_use(config_record* rec) { ++rec->use_count; }

    // True when this was the last use: the caller unloads the record.
    bool drop_use(config_record* rec) { return --rec->use_count == 0; }

    // Puts `fresh` in force; the registry's use of the old record passes to
    // the caller, who releases it.
    config_record* swap_current(config_record* fresh)
    {
        config_record* old = current_;
        current_ = fresh;
        return old;
    }

    // A record whose last use ended while the program exits stays whole,
    // and reachable: one a reload replaced has no other holder.
    void keep_until_exit(config_record* rec)
    {
        if (kept_ == nullptr) kept_ = new std::vector<config_record*>;
        kept_->push_back(rec);
    }

private:
    config_record* current_ = nullptr;
    std::vector<config_record*>* kept_ = nullptr;
};

constinit guarded<config_registry> registry(&config_lock);

// The DNS domain under which node host names are built unless configured.
constexpr const char* DEFAULT_ROOT_DOMAIN = "binkp.net";

const config_script_ops* script_ops = nullptr;

using platform::file_owner;

// Keeps work_config pointing at the record being built for one reading.
class work_scope {
public:
    explicit work_scope(config_record* rec) { work_config = rec; }
    ~work_scope() { work_config = nullptr; }
    work_scope(const work_scope&) = delete;
    work_scope& operator=(const work_scope&) = delete;
};

// A check of the complete record has no line of its own: its header names
// the main configuration file alone, never the last line that was read.
// Returns 0, as config_error does.
__attribute__((format(printf, 2, 3))) int check_error(const config_record& rec, const char* fmt, ...)
{
    const std::string& file = rec.config_files.empty() ? config_file_name : rec.config_files.front().path;
    log_msg(LOG_PROGRESS, "%s: error in configuration files\n", file.c_str());
    va_list ap;
    va_start(ap, fmt);
    log_vmsg(LOG_ERROR, fmt, ap);
    va_end(ap);
    return 0;
}

int check_required(const config_record& rec)
{
    const struct {
        const char* keyword;
        const char* value;
    } required[] = {{"sysname", rec.sysname},
                    {"sysop", rec.sysop},
                    {"location", rec.location},
                    {"nodeinfo", rec.nodeinfo}};
    for (const auto& r : required)
        if (r.value[0] == '\0') return check_error(rec, "'%s' must be defined", r.keyword);
    if (rec.addrs.empty()) return check_error(rec, "your address should be defined");
    if (rec.domains.empty()) return check_error(rec, "at least one domain should be defined");
    return 1;
}

void apply_command_line(config_record& rec)
{
    if (opts().quiet_flag) rec.conlog = rec.printq = rec.percents = 0;
    if (opts().verbose_flag) {
        rec.printq = rec.percents = 1;
        rec.loglevel = rec.conlog = opts().verbose_flag == 1 ? 4 : 6;
    }
}

void complete_listens(config_record& rec)
{
    if (rec.listens.empty()) rec.listens.emplace_back();
    for (listen_entry& l : rec.listens)
        if (l.port[0] == '\0') copy_bounded(l.port, rec.iport, sizeof l.port);
}

bool stat_dir(const char* path, struct stat* st) { return stat(path, st) == 0 && S_ISDIR(st->st_mode); }

// 1 when temp-inbound can be read (its status in *temp), 0 when unset or
// unreadable, -1 after reporting an inbound on another device.
int check_partitions(const config_record& rec, struct stat* temp)
{
    if (rec.temp_inbound[0] == '\0' || stat(rec.temp_inbound, temp) != 0) return 0;
    struct stat st;
    if (stat(rec.inbound, &st) == 0 && st.st_dev != temp->st_dev) {
        check_error(rec, "Inbound and temp-inbound must be in the same partition");
        return -1;
    }
    if (stat(rec.inbound_nonsecure, &st) == 0 && st.st_dev != temp->st_dev) {
        check_error(rec, "Unsecure-inbound and temp-inbound must be in the same partition");
        return -1;
    }
    return 1;
}

// The domains' outbounds are compared by identity: two spellings of one
// directory (case, "./", links) must not slip past the check.
bool is_domain_outbound(const struct stat& box, const domain_list& domains)
{
    for (const ftn_domain& d : domains) {
        if (d.is_alias() || !d.path || !d.dir) continue;
        std::string outbound = *d.path + "/" + *d.dir;
        struct stat st;
        if (stat(outbound.c_str(), &st) == 0 && st.st_dev == box.st_dev && st.st_ino == box.st_ino)
            return true;
    }
    return false;
}

// Adds the node of one password-file line. A line that makes no node (a
// "; comment", a header, a mistyped address, an address without password)
// is skipped with a warning that names only the file and line: its words
// may be a password. Blank lines and "#" comments pass in silence. One
// stray line must not keep the daemon from starting.
void password_line(config_record& rec, const char* line, const char* path, int line_no)
{
    static const char* const blanks = " \t\n\r";
    std::optional<std::string> words[3];
    for (int n = 0; n < 3; ++n) words[n] = get_word(line, n + 1, 0, blanks, blanks);
    if (!words[0] || (*words[0])[0] == '#') return;  // blank, or a comment in the usual sense
    int first = text_icmp(words[0]->c_str(), "password") == 0 ? 1 : 0;
    ftn_addr addr;
    if (!words[first] || !ftnaddr_parse(words[first]->c_str(), &addr, rec.domains)) {
        log_msg(LOG_ERROR, "%s: line %d: no address in this password line, skipped", path, line_no);
        return;
    }
    if (!words[first + 1]) {
        log_msg(LOG_ERROR, "%s: line %d: no password in this password line, skipped", path, line_no);
        return;
    }
    ftnaddr_complete(&addr, rec.addrs, rec.domains);
    std::string pwd = *words[first + 1];
    char* pkt = nullptr;
    char* out = nullptr;
    split_passwords(pwd.data(), &pkt, &out);
    node_values v;
    v.pwd = pwd.c_str();
    v.pkt_pwd = pkt;
    v.out_pwd = out;
    ftn_node* node = node_add(addr, v, &rec);
    if (node && node->listed == NODE_AUTO) node->listed = NODE_PASSWORDS;
}

}  // namespace

int read_password_file(config_record& rec, const char* path)
{
    file_owner f(fopen(path, "re"));
    struct stat st;
    if (!f || (fstat(fileno(f.get()), &st) == 0 && S_ISDIR(st.st_mode)))
        return check_error(rec, "unable to open password file (%s)", path);
    config_record_file(rec, path, fileno(f.get()));
    // Errors of a password line name the password file and its line.
    config_file_name = path;
    config_line_no = 0;
    std::string line;
    int r;
    while ((r = config_read_line(f.get(), &line)) != 0) {
        ++config_line_no;
        if (r < 0) return config_error("line too long (more than %d characters)", CONFIG_LINE_MAX);
        password_line(rec, line.c_str(), path, config_line_no);
    }
    return 1;
}

void config_set_script_ops(const config_script_ops* ops) { script_ops = ops; }

void config_set_defaults(config_record& rec)
{
    const char* port = find_port("");
    copy_bounded(rec.iport, port, sizeof rec.iport);
    copy_bounded(rec.oport, port, sizeof rec.oport);
    rec.call_delay = 60;
    rec.rescan_delay = 60;
    rec.timeout = 300;
    rec.oblksize = 4096;
    rec.zminsize = 1024;
    rec.zlevel = 0;
    rec.maxservers = 100;
    rec.maxclients = 100;
    rec.minfree = -1;
    rec.minfree_nonsecure = -1;
    rec.loglevel = 4;
    rec.conlog = 1;
    rec.inboundcase = 0;
    rec.rename_style = 0;
    rec.hold_skipped = 3600;
    rec.tzoff = -1;
    copy_bounded(rec.inbound, ".", sizeof rec.inbound);
    copy_bounded(rec.root_domain, DEFAULT_ROOT_DOMAIN, sizeof rec.root_domain);
}

int check_node_boxes(const node_snapshot* node, void* check)
{
    const auto* c = static_cast<const node_box_check*>(check);
    const struct stat* temp = c->temp_inbound;
    std::string addr = ftnaddr_text(node->addr);
    struct stat st;
    if (node->obox && node->obox[0]) {
        if (!stat_dir(node->obox, &st)) {
            check_error(*c->rec, "Outbox for %s does not exist (link %s)", node->obox, addr.c_str());
            return 1;
        }
        if (is_domain_outbound(st, c->rec->domains)) {
            check_error(*c->rec, "Outbox cannot point to outbound! (link %s)", addr.c_str());
            return 1;
        }
    }
    if (node->ibox && node->ibox[0]) {
        if (!stat_dir(node->ibox, &st)) {
            check_error(*c->rec, "Inbox for %s does not exist (link %s)", node->ibox, addr.c_str());
            return 1;
        }
        if (temp && st.st_dev != temp->st_dev) {
            check_error(*c->rec, "Inbox and temp-inbound must be in the same partition (link %s)",
                        addr.c_str());
            return 1;
        }
    }
    return 0;
}

namespace {

// A partial folder where other users may replace our files: an after_recv
// hook's new $tmpfile cannot be told from a file put there, and is never
// taken. Said once a folder, at the start.
void tell_replaceable(const config_record& rec)
{
    static std::mutex mutex;
    static std::set<std::string> told;
    const char* dirs[] = {rec.temp_inbound, rec.inbound, rec.inbound_nonsecure};
    std::size_t count = rec.temp_inbound[0] != '\0' ? 1 : 3;
    for (std::size_t i = 0; i < count; ++i) {
        if (dirs[i][0] == '\0' || !others_may_replace(dirs[i])) continue;
        std::lock_guard<std::mutex> g(mutex);
        if (told.insert(dirs[i]).second)
            log_msg(LOG_WARN,
                    "%s lets other users replace files in it: an after_recv hook's new $tmpfile is not taken",
                    dirs[i]);
    }
}

// Reads the configuration into `rec` (already work_config) and runs every
// check of a complete record; 1 when it is complete and checked.
int read_and_check(config_record& rec, const char* path)
{
    if (!config_read_file(path)) return 0;
    if (!check_required(rec)) return 0;
    apply_command_line(rec);
    complete_listens(rec);
    if (rec.inbound_nonsecure[0] == '\0')
        copy_bounded(rec.inbound_nonsecure, rec.inbound, sizeof rec.inbound_nonsecure);
    if (rec.passwords[0] && !read_password_file(rec, rec.passwords)) return 0;
    struct stat temp;
    int have_temp = check_partitions(rec, &temp);
    if (have_temp < 0) return 0;
    tell_replaceable(rec);
    node_box_check check{&rec, have_temp ? &temp : nullptr};
    return node_foreach(check_node_boxes, &check, &rec) == 0;
}

}  // namespace

config_record* config_read(const char* path)
{
    auto rec = std::make_unique<config_record>();
    rec->use_count = 1;
    config_set_defaults(*rec);
    // Errors before the main file is open name the command line.
    config_file_name = "<command line>";
    config_line_no = 0;
    include_depth = 0;
    int ok;
    {
        work_scope scope(rec.get());
        ok = read_and_check(*rec, path);
    }
    if (ok) return rec.release();
    if (config_in_force()) log_msg(LOG_ERROR, "error in configuration, using old config");
    nodes_free(rec.get());
    return nullptr;
}

void config_set_current(config_record* rec) { registry.lock()->set_current(rec); }

bool config_in_force() { return registry.lock()->in_force(); }

config_record* config_get_current() { return registry.lock()->take_current(); }

void config_addref(config_record* rec) { registry.lock()->add_use(rec); }

void config_release(config_record* rec, int exiting)
{
    if (rec == nullptr) return;
    if (!registry.lock()->drop_use(rec)) return;
    bool program_exiting = exit_flag.load() != 0;
    if (!program_exiting) log_msg(LOG_INFO, "previous config is no longer in use, unloading");
    if (rec->perl_interp && script_ops && script_ops->done) script_ops->done(rec, exiting);
    // While the program exits, threads that are ending may still read the
    // record: it stays whole until the process is gone.
    if (program_exiting) {
        registry.lock()->keep_until_exit(rec);
        return;
    }
    nodes_free(rec);
    delete rec;
}

void config_apply_logger(const config_record& rec)
{
    log_setup(rec.loglevel, rec.conlog, rec.log, rec.nolog_masks);
}

namespace {

// The reload check's look at the files, made before the script is asked:
// refreshes the recorded file times; true when a file changed since it was
// read.
bool files_changed(config_record& rec)
{
    bool changed = false;
    for (config_file_entry& entry : rec.config_files) {
        struct stat st;
        if (stat(entry.path.c_str(), &st) != 0) continue;
        if (entry.mtime == 0) {
            entry.mtime = st.st_mtime;
        } else if (entry.mtime != st.st_mtime) {
            entry.mtime = st.st_mtime;
            log_msg(LOG_WARN, "%s changed!", entry.path.c_str());
            changed = true;
        }
    }
    return changed;
}

bool reload_wanted(config_record& rec)
{
    bool changed = files_changed(rec);
    int answer = 0;
    auto need_reload = hook_find<need_reload_fn>(hook_id::need_reload);
    if (need_reload && rec.perl_interp)
        answer =
            need_reload(&rec, rec.config_files.empty() ? nullptr : &rec.config_files[0], changed ? 1 : 0);
    if (answer == 1) return true;
    if (answer == 2) return false;
    return changed;
}

// Starts the new record's script; false when the reload must be given up.
bool start_script(config_record* rec)
{
    if (rec->perl_hooks[0] == '\0' || !script_ops || !script_ops->init) return true;
    if (script_ops->init(rec->perl_hooks, rec, 0)) return true;
    if (!rec->perl_strict) return true;
    log_msg(LOG_ERROR, "error parsing Perl script %s, using old config", rec->perl_hooks);
    config_release(rec, 0);
    return false;
}

}  // namespace

int config_check_reload()
{
    if (!opts().checkcfg_flag) return 0;
    config_record* cur = config_get_current();
    if (cur == nullptr) return 0;
    if (cur->config_files.empty() || !reload_wanted(*cur)) {
        config_release(cur, 0);
        return 0;
    }
    log_msg(LOG_WARN, "Reloading configuration...");
    std::string main_file = cur->config_files[0].path;
    config_release(cur, 0);
    config_record* fresh = config_read(main_file.c_str());
    if (fresh == nullptr || !start_script(fresh)) return 0;
    config_apply_logger(*fresh);
    auto config_loaded = hook_find<config_loaded_fn>(hook_id::config_loaded);
    if (config_loaded && fresh->perl_interp) config_loaded(fresh);
    config_record* old = registry.lock()->swap_current(fresh);
    config_release(old, 0);
    return 1;
}

}  // namespace mavex::core
