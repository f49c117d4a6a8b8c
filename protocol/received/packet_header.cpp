// Packet header addresses and the destination rewrite for shared addresses.
#include "protocol/received/packet_header.h"

#include <cstring>
#include <optional>

#include "core/log.h"
#include "core/nodes.h"

namespace mavex::protocol {

namespace {

constexpr size_t off_orig_node = 0, off_dest_node = 2, off_version = 18, off_orig_net = 20, off_dest_net = 22,
                 off_product = 24, off_qm_orig_zone = 34, off_qm_dest_zone = 36, off_aux_net = 38,
                 off_cw_copy = 40, off_cw = 44, off_orig_zone = 46, off_dest_zone = 48, off_orig_point = 50,
                 off_dest_point = 52;

int16_t get16(const unsigned char* h, size_t off) { return int16_t(uint16_t(h[off] | h[off + 1] << 8)); }

void put16(unsigned char* h, size_t off, int16_t v)
{
    h[off] = uint8_t(uint16_t(v) & 0xff);
    h[off + 1] = uint8_t(uint16_t(v) >> 8);
}

void put_given(unsigned char* h, size_t off, int v)
{
    if (v >= 0) put16(h, off, int16_t(uint16_t(v)));
}

void set_out(int16_t* out, int16_t v)
{
    if (out) *out = v;
}

bool zones_in_old_place(const unsigned char* h) { return h[off_product] == 0x29 || h[off_product] == 0x35; }
bool capable(const unsigned char* h) { return h[off_cw] & 1; }
bool capability_valid(const unsigned char* h) { return h[41] == h[44] && h[40] == h[45]; }

}  // namespace

int pkthdr_get_addrs(const unsigned char* h, int16_t* oz, int16_t* on, int16_t* of, int16_t* op, int16_t* dz,
                     int16_t* dn, int16_t* df, int16_t* dp)
{
    for (int16_t* out : {oz, on, of, op, dz, dn, df, dp}) set_out(out, -1);
    if (get16(h, off_version) != 2) return 0;
    set_out(of, get16(h, off_orig_node));
    set_out(on, get16(h, off_orig_net));
    set_out(df, get16(h, off_dest_node));
    set_out(dn, get16(h, off_dest_net));
    if (zones_in_old_place(h)) {
        set_out(oz, get16(h, off_qm_orig_zone));
        set_out(dz, get16(h, off_qm_dest_zone));
        return 1;
    }
    if (capable(h)) {
        set_out(oz, get16(h, off_orig_zone));
        set_out(op, get16(h, off_orig_point));
        set_out(dz, get16(h, off_dest_zone));
        set_out(dp, get16(h, off_dest_point));
        if (capability_valid(h) && get16(h, off_orig_point) != 0 && on && *on == -1)
            *on = get16(h, off_aux_net);
    }
    return 1;
}

int pkthdr_set_addrs(unsigned char* h, int oz, int on, int of, int op, int dz, int dn, int df, int dp)
{
    if (get16(h, off_version) != 2) return 0;
    put_given(h, off_orig_node, of);
    put_given(h, off_orig_net, on);
    put_given(h, off_dest_node, df);
    put_given(h, off_dest_net, dn);
    if (zones_in_old_place(h)) {
        put_given(h, off_qm_orig_zone, oz);
        put_given(h, off_qm_dest_zone, dz);
        return 1;
    }
    if (capable(h)) {
        put_given(h, off_orig_zone, oz);
        put_given(h, off_orig_point, op);
        put_given(h, off_dest_zone, dz);
        put_given(h, off_dest_point, dp);
        if (capability_valid(h) && get16(h, off_orig_point) != 0 && get16(h, off_orig_net) != -1) {
            put16(h, off_aux_net, get16(h, off_orig_net));
            put16(h, off_orig_net, -1);
        }
    }
    return 1;
}

void rewrite_packet_dest(const session_handshake* h, const session_transfer* t, unsigned char* block,
                         size_t len, core::config_record* cfg)
{
    int16_t z, n, f, p;
    if (len < PKT_HEADER_SIZE || !pkthdr_get_addrs(block, nullptr, nullptr, nullptr, nullptr, &z, &n, &f, &p))
        return;
    core::log_msg(core::LOG_STEP, "First block of %s", t->out.path);
    core::log_msg(core::LOG_TRACE, "PKT dest: %d:%d/%d.%d", pkthdr_number(z), pkthdr_number(n),
                  int(uint16_t(f)), pkthdr_number(p));
    const core::share_entry* share = nullptr;
    for (const core::share_entry& e : cfg->shares)
        if (e.addr.zone == pkthdr_number(z) && e.addr.net == pkthdr_number(n) && e.addr.node == uint16_t(f) &&
            e.addr.point == pkthdr_number(p)) {
            share = &e;
            break;
        }
    if (!share) return;
    core::ftn_addr target;
    if (h->calling())
        target = h->called_node->addr;
    else if (!h->fa.empty())
        target = h->fa[0];
    else
        return;
    pkthdr_set_addrs(block, -1, -1, -1, -1, target.zone, target.net, target.node, target.point);
    pkthdr_get_addrs(block, nullptr, nullptr, nullptr, nullptr, &z, &n, &f, &p);
    core::log_msg(core::LOG_TRACE, "Change dest to: %d:%d/%d.%d", pkthdr_number(z), pkthdr_number(n),
                  int(uint16_t(f)), pkthdr_number(p));
    memset(block + PKT_PASSWORD_OFFSET, 0, PKT_PASSWORD_SIZE);
    const std::optional<core::node_snapshot> node =
        h->calling() ? core::node_snapshot_of(h->called_node) : core::node_read(target, cfg);
    const char* pwd = node ? node->pkt_pwd : nullptr;
    if (pwd && strcmp(pwd, "-") != 0)
        memcpy(block + PKT_PASSWORD_OFFSET, pwd, strnlen(pwd, PKT_PASSWORD_SIZE));
}

}  // namespace mavex::protocol
