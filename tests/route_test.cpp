// The check for a default route on the interface: the parser on small
// hand-built dumps, the dump through a fake system whose every call can
// fail, and a run that the check refuses.
#include "app/run.h"
#include "link/route.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/nexthop.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// The fake ioctl hands out this index for "eth0". The second index stands for another device,
// which the wire tests name br0.
constexpr int eth0 = 2;
constexpr int other = 3;

// Pads the whole buffer and not just the new data, so what is already in it must start on a 4-byte
// boundary. With 5 bytes in the buffer, (5 + 3) & ~3 gives 8, and three zero bytes follow. Length
// fields are written by the callers beforehand and do not count this padding.
void append(Bytes* out, const void* data, size_t len)
{
    const auto* p = static_cast<const unsigned char*>(data);
    out->insert(out->end(), p, p + len);
    out->resize((out->size() + 3) & ~size_t{3});  // netlink aligns everything to 4 bytes
}

// Builds one attribute, a 4-byte header and then the payload. The header's length covers itself
// and the payload but not the padding: a payload of 2 bytes gives length 6 in a block of 8 bytes.
Bytes attr(unsigned short type, const void* data, size_t len)
{
    const rtattr head = {static_cast<unsigned short>(RTA_LENGTH(len)), type};
    Bytes b;
    b.insert(b.end(), reinterpret_cast<const unsigned char*>(&head),
             reinterpret_cast<const unsigned char*>(&head) + sizeof head);
    append(&b, data, len);
    return b;
}

// Wraps attributes that are already built, which is how the nested ones such as RTA_MULTIPATH and
// IFLA_LINKINFO are made.
Bytes attr(unsigned short type, const Bytes& data)
{
    return attr(type, data.data(), data.size());
}

// The value goes in with the byte order of the host, as netlink carries its integers. The whole
// attribute takes 8 bytes.
Bytes u32(unsigned short type, unsigned value)
{
    return attr(type, &value, sizeof value);
}

// An address is in network byte order, 4 bytes for IPv4 and 16 for IPv6. Text that does not parse
// fails the running test instead of quietly giving a wrong dump.
Bytes address(unsigned short type, int family, const char* text)
{
    unsigned char a[16];
    EXPECT_EQ(inet_pton(family, text, a), 1) << text;
    return attr(type, a, family == AF_INET ? 4 : 16);
}

// RTA_VIA carries a gateway whose family may differ from the route's, so the payload opens with a
// 2-byte family. The address follows it directly, which makes 6 bytes for IPv4 and 18 for IPv6.
Bytes via(int family, const char* text)
{
    unsigned char v[18] = {};
    const unsigned short f = static_cast<unsigned short>(family);
    std::memcpy(v, &f, sizeof f);
    EXPECT_EQ(inet_pton(family, text, v + 2), 1);
    return attr(RTA_VIA, v, family == AF_INET ? 6 : 18);
}

// One nexthop of a multipath route: its interface and attributes.
Bytes hop(int ifindex, const Bytes& attrs = {})
{
    rtnexthop head{};
    // The nexthop's length covers its 8-byte header and its own attributes, and a parser steps by
    // it to the next nexthop. One IPv4 gateway attribute of 8 bytes gives 16.
    head.rtnh_len = static_cast<unsigned short>(RTNH_LENGTH(attrs.size()));
    head.rtnh_ifindex = ifindex;
    Bytes b(sizeof head + attrs.size());
    std::memcpy(b.data(), &head, sizeof head);
    std::copy(attrs.begin(), attrs.end(), b.begin() + sizeof head);
    return b;
}

// Adds no padding of its own. The builders above return blocks whose size is a multiple of four,
// so blocks joined here stay aligned.
Bytes join(std::initializer_list<Bytes> parts)
{
    Bytes b;
    for (const Bytes& p : parts)
        b.insert(b.end(), p.begin(), p.end());
    return b;
}

// Puts a netlink header before the body, with sequence number 1 and sender 0. The length in the
// header is that of header and body before padding. The default flag marks a message as one of
// several in a dump; an error message passes 0 instead.
Bytes message(unsigned short type, const Bytes& body, unsigned short flags = NLM_F_MULTI)
{
    const nlmsghdr head = {static_cast<unsigned>(NLMSG_LENGTH(body.size())), type, flags, 1, 0};
    Bytes b(reinterpret_cast<const unsigned char*>(&head), reinterpret_cast<const unsigned char*>(&head) + sizeof head);
    append(&b, body.data(), body.size());
    return b;
}

// The defaults describe an IPv4 unicast route in the main table with a prefix length of 0, which
// is what makes it a default route. A test names just the fields in which its route differs.
struct Route {
    int family = AF_INET;
    int dstLen = 0;
    int table = RT_TABLE_MAIN;
    int type = RTN_UNICAST;
    Bytes attrs;
};

// The header has one byte for the table, so a number above 255 has to travel in an RTA_TABLE
// attribute, which the caller adds to attrs.
Bytes route(const Route& r)
{
    rtmsg head{};
    head.rtm_family = static_cast<unsigned char>(r.family);
    head.rtm_dst_len = static_cast<unsigned char>(r.dstLen);
    head.rtm_table = static_cast<unsigned char>(r.table);
    head.rtm_type = static_cast<unsigned char>(r.type);
    Bytes body(reinterpret_cast<const unsigned char*>(&head),
               reinterpret_cast<const unsigned char*>(&head) + sizeof head);
    body.insert(body.end(), r.attrs.begin(), r.attrs.end());
    return message(RTM_NEWROUTE, body);
}

// The message that ends a dump carries an int: 0 for a complete dump, or a negative errno when the
// kernel gave up part way.
Bytes done(int err = 0)
{
    return message(NLMSG_DONE, Bytes(reinterpret_cast<const unsigned char*>(&err),
                                     reinterpret_cast<const unsigned char*>(&err) + sizeof err));
}

// The errno is passed negative, as the kernel sends it. With 0 the same message is an
// acknowledgement. It stands outside a dump, hence no NLM_F_MULTI.
Bytes error(int err)
{
    nlmsgerr e{};
    e.error = err;
    return message(
        NLMSG_ERROR,
        Bytes(reinterpret_cast<const unsigned char*>(&e), reinterpret_cast<const unsigned char*>(&e) + sizeof e), 0);
}

// The string is built from the length that putRoute returns, so nothing here depends on a
// terminating zero in the buffer.
std::string text(const fpga::DefaultRoute& r)
{
    char out[fpga::routeText];
    return std::string(out, fpga::putRoute(out, r));
}

// What a scan of the parts makes of them: "done", "failed: <errno>",
// "more", or the route found, as the refusal names it.
std::string scanAll(const std::vector<Bytes>& parts, const fpga::Wire* wire = nullptr)
{
    // Without a wire from the caller the scan gets one started with eth0 alone, so routes out of
    // other devices do not match.
    fpga::Wire alone;
    fpga::startWire(&alone, eth0);
    fpga::RouteScan scan;
    fpga::startScan(&scan, wire != nullptr ? wire : &alone);
    for (const Bytes& part : parts) {
        // One scan object goes through the parts in order, as it would through successive reads of
        // a socket. The first result other than more ends the loop, and parts after it are not
        // looked at.
        switch (fpga::scanRoutes(&scan, part.data(), static_cast<int>(part.size()))) {
        case fpga::Scanned::more:
            continue;
        case fpga::Scanned::done:
            return "done";
        case fpga::Scanned::found:
            return text(scan.route);
        case fpga::Scanned::failed:
            // Expected strings in the tests hold the words of strerror, so EBADMSG shows up there
            // as "Bad message".
            return "failed: " + std::string(std::strerror(scan.err));
        }
    }
    // Reached when the parts ran out before an end message, a match or a failure.
    return "more";
}

// The default route that many tests share: prefix length 0, so no RTA_DST, with its gateway and
// its interface as attributes.
const Bytes v4default = route(
    {.attrs = join({u32(RTA_TABLE, RT_TABLE_MAIN), address(RTA_GATEWAY, AF_INET, "192.0.2.1"), u32(RTA_OIF, eth0)})});
// The ordinary route of a network on the same interface. It differs from a default route in its
// prefix length of 24, and a scan has to pass over it.
const Bytes subnet = route({.dstLen = 24, .attrs = join({address(RTA_DST, AF_INET, "192.0.2.0"), u32(RTA_OIF, eth0)})});

TEST(RouteScan, FindsADefaultRouteOutOfTheInterface)
{
    // The table number is taken from RTA_TABLE where there is one: 1000 does not fit the header's
    // byte, which then holds RT_TABLE_COMPAT. Without the attribute the header's own value counts,
    // as for table 100. In the IPv6 multipath case RTA_TABLE follows the nexthops, so a parser
    // that stopped at the matching nexthop would report the main table instead of 100.
    const struct {
        const char* what;
        Bytes dump;
        const char* found;
    } cases[] = {
        {"IPv4", join({subnet, v4default, done()}), "IPv4, table main, via 192.0.2.1"},
        {"IPv6, after routes of its own",
         join({route({.family = AF_INET6, .dstLen = 64, .attrs = u32(RTA_OIF, eth0)}),
               route({.family = AF_INET6,
                      .attrs = join({u32(RTA_TABLE, RT_TABLE_MAIN), address(RTA_GATEWAY, AF_INET6, "fe80::1"),
                                     u32(RTA_OIF, eth0)})}),
               done()}),
         "IPv6, table main, via fe80::1"},
        {"another table, past 255",
         join({route({.table = RT_TABLE_COMPAT,
                      .attrs = join(
                          {u32(RTA_TABLE, 1000), address(RTA_GATEWAY, AF_INET, "10.9.0.254"), u32(RTA_OIF, eth0)})}),
               done()}),
         "IPv4, table 1000, via 10.9.0.254"},
        {"table 100", join({route({.table = 100, .attrs = u32(RTA_OIF, eth0)}), done()}), "IPv4, table 100"},
        {"no gateway", join({route({.attrs = u32(RTA_OIF, eth0)}), done()}), "IPv4, table main"},
        {"multipath, one nexthop on it",
         join({route({.attrs = attr(RTA_MULTIPATH, join({hop(other, address(RTA_GATEWAY, AF_INET, "198.51.100.1")),
                                                         hop(eth0, address(RTA_GATEWAY, AF_INET, "192.0.2.9"))}))}),
               done()}),
         "IPv4, table main, via 192.0.2.9"},
        {"IPv6 multipath, table after the nexthops",
         join({route({.family = AF_INET6,
                      .attrs = join({attr(RTA_MULTIPATH, hop(eth0, address(RTA_GATEWAY, AF_INET6, "fe80::9"))),
                                     u32(RTA_TABLE, 100)})}),
               done()}),
         "IPv6, table 100, via fe80::9"},
        {"IPv4 through an IPv6 neighbour",
         join({route({.attrs = join({via(AF_INET6, "fe80::2"), u32(RTA_OIF, eth0)})}), done()}),
         "IPv4, table main, via fe80::2"},
        {"a nexthop object shown with its device",
         join({route({.attrs =
                          join({u32(RTA_NH_ID, 7), address(RTA_GATEWAY, AF_INET, "192.0.2.1"), u32(RTA_OIF, eth0)})}),
               done()}),
         "IPv4, table main, via 192.0.2.1"},
    };
    // The whole dump goes in as a single part here; dumps in several parts have a test of their
    // own below.
    for (const auto& c : cases)
        EXPECT_EQ(scanAll({c.dump}), c.found) << c.what;
}

TEST(RouteScan, PassesOverRoutesThatDoNotLeaveByIt)
{
    // Each dump holds something that resembles a match but lacks one condition: prefix length 0,
    // type unicast, family IPv4 or IPv6, or a way out by the wire. The multicast family's route
    // even names eth0 and must still be passed over. A bare nexthop id matches nothing, since the
    // wire in this test knows no nexthop objects.
    const struct {
        const char* what;
        Bytes dump;
    } cases[] = {
        {"no route at all", done()},
        {"a route of its own subnet", join({subnet, done()})},
        {"a default route on another interface",
         join({route({.attrs = join({address(RTA_GATEWAY, AF_INET, "198.51.100.1"), u32(RTA_OIF, other)})}), done()})},
        {"multipath, no nexthop on it",
         join({route({.attrs = attr(RTA_MULTIPATH, join({hop(other), hop(other + 1)}))}), done()})},
        {"a nexthop object that is not the wire's", join({route({.attrs = u32(RTA_NH_ID, 7)}), done()})},
        {"a nexthop object shown with another device",
         join({route({.attrs = join({u32(RTA_NH_ID, 7), u32(RTA_OIF, other)})}), done()})},
        {"blackhole", join({route({.type = RTN_BLACKHOLE, .attrs = u32(RTA_NH_ID, 3)}), done()})},
        {"unreachable, on lo",
         join({route({.family = AF_INET6, .type = RTN_UNREACHABLE, .attrs = u32(RTA_OIF, 1)}), done()})},
        {"another family's", join({route({.family = RTNL_FAMILY_IPMR, .attrs = u32(RTA_OIF, eth0)}), done()})},
        {"a no-op message", join({message(NLMSG_NOOP, {}), done()})},
    };
    for (const auto& c : cases)
        EXPECT_EQ(scanAll({c.dump}), "done") << c.what;
}

TEST(RouteScan, ReadsADumpInSeveralParts)
{
    // A part may hold several messages, and the scan goes on after it until an end message
    // arrives.
    EXPECT_EQ(scanAll({subnet, join({subnet, subnet}), done()}), "done");
    EXPECT_EQ(scanAll({subnet, v4default, done()}), "IPv4, table main, via 192.0.2.1");
    // No end message follows, so the answer stays open: running out of parts must not pass for "no
    // default route".
    EXPECT_EQ(scanAll({subnet, subnet}), "more");
}

TEST(RouteScan, RefusesWhatTheKernelDoesNotSend)
{
    // The last four bytes are the value of RTA_OIF. The header keeps the old length, so the
    // message claims more than the buffer holds.
    const Bytes cut(v4default.begin(), v4default.end() - 4);
    // The attributes of v4default take 24 bytes in all, so a first attribute claiming 255 cannot
    // fit. Both changed messages keep a correct outer length, so it is the check of the attributes
    // that has to notice.
    Bytes longAttr = v4default;
    longAttr[NLMSG_HDRLEN + sizeof(rtmsg)] = 0xff;  // the first attribute's length runs past the message
    Bytes shortAttr = v4default;
    shortAttr[NLMSG_HDRLEN + sizeof(rtmsg)] = 2;  // shorter than its own header
    // Four bytes of body where an rtmsg takes twelve, so reading the route's header would run past
    // the message.
    const Bytes shortBody = message(RTM_NEWROUTE, Bytes(4, 0));
    // An IPv4 gateway needs four bytes. The attribute itself is well formed, so the fault lies
    // just in its size for the family.
    const Bytes shortGateway = route({.attrs = join({attr(RTA_GATEWAY, "\1\2", 2), u32(RTA_OIF, eth0)})});
    // The nexthop states a length of 0x40, or 64, inside a payload of 8 bytes. Its interface is 2,
    // so a scan that looked at the index before the length would report a match.
    const Bytes badHop = route({.attrs = attr(RTA_MULTIPATH, "\x40\0\0\0\2\0\0\0", 8)});
    // The header "shorter than itself" states a length of 8 where a netlink header takes 16. A
    // length below the header's must be refused, because stepping by it would land inside the same
    // header. An acknowledgement is refused too, since it is no answer to a dump.
    const struct {
        const char* what;
        std::vector<Bytes> parts;
        const char* said;
    } cases[] = {
        {"a message cut short", {join({subnet, cut})}, "failed: Bad message"},
        {"half a header", {Bytes(10, 0)}, "failed: Bad message"},
        {"a header shorter than itself",
         {Bytes{8, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
         "failed: Bad message"},
        {"an attribute past its message", {longAttr}, "failed: Bad message"},
        {"an attribute shorter than its header", {shortAttr}, "failed: Bad message"},
        {"a route without its header", {shortBody}, "failed: Bad message"},
        {"a gateway of two bytes", {shortGateway}, "failed: Bad message"},
        {"a nexthop past its route", {badHop}, "failed: Bad message"},
        {"a message of another kind", {message(RTM_NEWLINK, Bytes(16, 0))}, "failed: Bad message"},
        {"the kernel's error", {error(-EPERM)}, "failed: Operation not permitted"},
        {"an acknowledgement", {error(0)}, "failed: Bad message"},
        {"a dump that failed part way", {subnet, done(-EINTR)}, "failed: Interrupted system call"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(scanAll(c.parts), c.said) << c.what;
}

TEST(RouteScan, NotesADumpThatTheRoutesChanged)
{
    // The flag sits on a route message and not on the end message, so the scan has to look at the
    // flags of messages before the last.
    Bytes changed = subnet;
    changed[6] |= NLM_F_DUMP_INTR;  // nlmsg_flags, little end first
    fpga::Wire wire;
    fpga::startWire(&wire, eth0);
    fpga::RouteScan scan;
    fpga::startScan(&scan, &wire);
    const Bytes dump = join({changed, done()});
    // The scan still runs to its end and reports done. That the dump may be inconsistent is told
    // apart, in interrupted, so a caller has to look at both.
    EXPECT_EQ(fpga::scanRoutes(&scan, dump.data(), static_cast<int>(dump.size())), fpga::Scanned::done);
    EXPECT_TRUE(scan.interrupted);
}

// The dump through a fake system: scripted parts, and any call failing.
struct Fake {
    std::vector<std::vector<Bytes>> dumps;  // the parts of each route dump asked for
    // Where the fake stands in dumps: which dump, and which part of it is handed out next.
    size_t dump = 0, part = 0;
    std::vector<Bytes> links = {done()};     // the parts of every link dump
    std::vector<Bytes> nexthops = {done()};  // the parts of every nexthop dump
    // One position serves both link and nexthop dumps. That works because each request for either
    // sets it back to 0, and one dump is read before the next is asked for.
    size_t linkPart = 0;
    int linkRequests = 0, nexthopRequests = 0;
    int asking = 0;            // what the last request was for
    const char* failing = "";  // socket, ioctl, sendto or recvmsg; link or nexthop sendto or recvmsg
    // The errno that the call named in failing reports.
    int err = EPERM;
    int recvFlags = 0;
    unsigned fromPid = 0;  // who the first part comes from
    // Lets find() check that the netlink socket is closed exactly once, however the search ends.
    int closes = 0;
    int requests = 0;
    bool packet = false;  // a packet socket was asked for
    bool sent = false;    // a frame was sent
};
// The lambdas of fakeSys capture nothing, so their script and their counters live in this global.
// A test that goes through fakeSys assigns a fresh Fake first, or counts from the test before
// would leak in.
Fake fake;
constexpr int routeFd = 5;

// Fails the way a system call does, with errno set and -1 returned, so an entry of the table can
// end in it directly.
int fail(int err)
{
    errno = err;
    return -1;
}

// The entries are matched to the members of Sys by position, so their order has to follow that
// struct. Calls that the route check has no use for fail or give a harmless answer. The netlink
// calls check their arguments and play the script in fake.
const fpga::Sys fakeSys = {
    [](int domain, int type, int protocol) {
        if (domain != AF_NETLINK) {
            // A socket outside netlink is the one for frames. It is recorded, so that the run
            // tests can show that a refusal came before it.
            fake.packet = true;
            return fail(EACCES);
        }
        EXPECT_EQ(type, SOCK_RAW | SOCK_CLOEXEC);
        EXPECT_EQ(protocol, NETLINK_ROUTE);
        return std::strcmp(fake.failing, "socket") == 0 ? fail(fake.err) : routeFd;
    },
    [](int fd, unsigned long request, void* arg) {
        EXPECT_EQ(fd, routeFd);
        EXPECT_EQ(request, static_cast<unsigned long>(SIOCGIFINDEX));
        EXPECT_STREQ(static_cast<ifreq*>(arg)->ifr_name, "eth0");
        // The index is filled in even when the call is set to fail, so the caller has to go by the
        // return value.
        static_cast<ifreq*>(arg)->ifr_ifindex = eth0;
        return std::strcmp(fake.failing, "ioctl") == 0 ? fail(fake.err) : 0;
    },
    [](int, const sockaddr*, socklen_t) { return fail(EBADF); },
    [](int, int, int, const void*, socklen_t) { return fail(EBADF); },
    [](int fd) {
        EXPECT_EQ(fd, routeFd);
        ++fake.closes;
        return 0;
    },
    [](int, const void*, size_t, int) -> ssize_t {
        // Recorded before it fails, so even an attempt to send shows up in the run tests.
        fake.sent = true;
        return fail(EBADF);
    },
    [](int, mmsghdr*, unsigned int, int, timespec*) { return fail(EBADF); },
    [](pollfd*, nfds_t, int) { return 1; },
    [](clockid_t, timespec* now) {
        *now = {};
        return 0;
    },
    [](int sig, const struct sigaction* act, struct sigaction* old) { return ::sigaction(sig, act, old); },
    [](int fd, const void* buf, size_t len) { return ::write(fd, buf, len); },
    [](int, int) { return O_RDWR; },
    [](const char*, int) { return fail(EACCES); },
    [](int, int, int, void*, socklen_t*) { return fail(EBADF); },
    [](__user_cap_header_struct*, const __user_cap_data_struct*) { return 0; },
    [](int, const itimerval*, itimerval*) { return 0; },
    [](int fd, const void* buf, size_t len, int, const sockaddr* to, socklen_t tolen) -> ssize_t {
        EXPECT_EQ(fd, routeFd);
        // The request is copied out and not read through a cast pointer, so the buffer's alignment
        // does not matter.
        nlmsghdr head;
        rtmsg body;
        std::memcpy(&head, buf, sizeof head);
        EXPECT_EQ(reinterpret_cast<const sockaddr_nl*>(to)->nl_pid, 0u);  // the kernel
        fake.asking = head.nlmsg_type;
        // Link and nexthop requests share this branch. They differ in the size of the body and in
        // which counter and which failure apply.
        if (head.nlmsg_type == RTM_GETLINK || head.nlmsg_type == RTM_GETNEXTHOP) {
            const bool links = head.nlmsg_type == RTM_GETLINK;
            EXPECT_EQ(len, NLMSG_LENGTH(links ? sizeof(ifinfomsg) : sizeof(nhmsg)));
            EXPECT_EQ(head.nlmsg_flags, NLM_F_REQUEST | NLM_F_DUMP);
            // The route scan is given the finished wire, so the devices and the nexthop objects on
            // it have to be known before the first route request.
            EXPECT_EQ(fake.requests, 0) << "the links and nexthops are dumped before the routes";
            if (links) {
                EXPECT_EQ(fake.nexthopRequests, 0) << "the links before the nexthops";
            }
            // Counted before the scripted failure, which is why a request that fails still shows
            // as 1 in the tables.
            ++(links ? fake.linkRequests : fake.nexthopRequests);
            // A repeated request gets its dump from the first part again.
            fake.linkPart = 0;
            return std::strcmp(fake.failing, links ? "link sendto" : "nexthop sendto") == 0 ? fail(fake.err)
                                                                                            : static_cast<ssize_t>(len);
        }
        EXPECT_EQ(len, NLMSG_LENGTH(sizeof body));
        std::memcpy(&body, static_cast<const unsigned char*>(buf) + NLMSG_HDRLEN, sizeof body);
        EXPECT_EQ(head.nlmsg_type, RTM_GETROUTE);
        EXPECT_EQ(head.nlmsg_flags, NLM_F_REQUEST | NLM_F_DUMP);
        EXPECT_EQ(body.rtm_family, AF_UNSPEC);  // both families, every table
        EXPECT_EQ(tolen, sizeof(sockaddr_nl));
        EXPECT_EQ(reinterpret_cast<const sockaddr_nl*>(to)->nl_pid, 0u);  // the kernel
        // Counted before the failure below, so a refused request counts as made.
        ++fake.requests;
        if (std::strcmp(fake.failing, "sendto") == 0)
            return fail(fake.err);
        // Just the part goes back to the start. Which dump is played moves on in recvmsg, once the
        // last part has been handed out.
        fake.part = 0;
        return static_cast<ssize_t>(len);
    },
    [](int fd, msghdr* msg, int) -> ssize_t {
        EXPECT_EQ(fd, routeFd);
        // The answer depends on the last request that sendto saw, since one socket carries all
        // three kinds of dump.
        if (fake.asking != RTM_GETROUTE) {
            const bool links = fake.asking == RTM_GETLINK;
            if (std::strcmp(fake.failing, links ? "link recvmsg" : "nexthop recvmsg") == 0)
                return fail(fake.err);
            const std::vector<Bytes>& parts = links ? fake.links : fake.nexthops;
            const Bytes& part = parts.at(fake.linkPart);
            // Wraps after the last part. With two parts the position goes 0, 1, 0, and the same
            // links are shown again to a repeated request.
            fake.linkPart = (fake.linkPart + 1) % parts.size();
            // Tests that the caller's buffer has room for the part before the copy below fills it.
            EXPECT_GE(msg->msg_iov[0].iov_len, part.size());
            std::copy(part.begin(), part.end(), static_cast<unsigned char*>(msg->msg_iov[0].iov_base));
            msg->msg_flags = 0;
            // Marks the part as sent by the kernel. The route branch below can name another sender
            // instead.
            static_cast<sockaddr_nl*>(msg->msg_name)->nl_pid = 0;
            return static_cast<ssize_t>(part.size());
        }
        if (std::strcmp(fake.failing, "recvmsg") == 0)
            return fail(fake.err);
        const std::vector<Bytes>& parts = fake.dumps.at(fake.dump);
        const Bytes& part = parts.at(fake.part);
        EXPECT_GE(msg->msg_iov[0].iov_len, part.size());
        std::copy(part.begin(), part.end(), static_cast<unsigned char*>(msg->msg_iov[0].iov_base));
        // With MSG_TRUNC here the part counts as cut off, even though its bytes were copied whole.
        msg->msg_flags = fake.recvFlags;
        auto* from = static_cast<sockaddr_nl*>(msg->msg_name);
        from->nl_family = AF_NETLINK;
        // Just the first part of a dump can come from elsewhere; later ones carry 0, the kernel's
        // number. A caller that skips the foreign part therefore still gets an end.
        from->nl_pid = fake.part == 0 ? fake.fromPid : 0;
        // After its last part the next dump comes up, and the final one repeats for as long as it
        // is asked for. With two dumps the index goes 0, 1, 1, so a single interrupted dump in the
        // script is enough to play one that changes every time.
        if (++fake.part == parts.size()) {
            fake.part = 0;
            fake.dump = std::min(fake.dump + 1, fake.dumps.size() - 1);
        }
        return static_cast<ssize_t>(part.size());
    },
    // The run is refused before any ring is set up.
    [](void*, size_t, int, int, int, off_t) -> void* {
        // Reaching this means that the run went past its refusal, so the test fails here and not
        // just by the returned MAP_FAILED.
        ADD_FAILURE() << "mmap";
        return MAP_FAILED;
    },
    [](void*, size_t) {
        ADD_FAILURE() << "munmap";
        return -1;
    },
};

// findDefaultRoute's result, as scanAll gives it, with the failed call's words.
std::string find()
{
    fpga::DefaultRoute route;
    fpga::RouteFailure failure;
    const fpga::Link link{&fakeSys, -1, nullptr};
    const int found = fpga::findDefaultRoute(link, "eth0", &route, &failure);
    // Holds on success and on failure alike. A test in which no socket is made sets closes to 1
    // itself beforehand.
    EXPECT_EQ(fake.closes, 1);
    // A negative result means that the question could not be answered, and failure then names the
    // call and the errno. Zero means no default route, and a positive result means that route was
    // filled in.
    if (found < 0)
        return std::string(failure.call) + ": " + std::strerror(failure.err);
    return found == 0 ? "none" : text(route);
}

// An end message with the flag that says the tables changed during the dump. The scan ends
// normally, and the caller has to ask again.
Bytes interrupted()
{
    Bytes changed = done();
    changed[6] |= NLM_F_DUMP_INTR;
    return changed;
}

TEST(FindDefaultRoute, DumpsAndTellsWhatItFound)
{
    // The expected requests show the retry rule: an interrupted dump is asked for again, and after
    // three of them the search fails with EAGAIN. A match ends the reading at once, so the second
    // case needs no end message. In the foreign part there is a default route, and "none" proves
    // that its content was dropped. An empty read is an error and not an end, because it would
    // otherwise pass for a dump without routes.
    const struct {
        const char* what;
        std::vector<std::vector<Bytes>> dumps;
        const char* failing;
        int recvFlags;
        unsigned fromPid;
        const char* said;
        int requests;
    } cases[] = {
        {"no default route", {{subnet, done()}}, "", 0, 0, "none", 1},
        {"found in the second part", {{subnet, v4default}}, "", 0, 0, "IPv4, table main, via 192.0.2.1", 1},
        {"a part from another process passed over", {{v4default, done()}}, "", 0, 4242, "none", 1},
        {"changed while dumped, then not",
         {{interrupted()}, {v4default}},
         "",
         0,
         0,
         "IPv4, table main, via 192.0.2.1",
         2},
        {"changed while dumped every time",
         {{interrupted()}},
         "",
         0,
         0,
         "RTM_GETROUTE: Resource temporarily unavailable",
         3},
        {"the kernel refuses", {{error(-EPERM)}}, "", 0, 0, "RTM_GETROUTE: Operation not permitted", 1},
        {"a part too large for the buffer", {{done()}}, "", MSG_TRUNC, 0, "recvmsg(RTM_GETROUTE): Message too long", 1},
        {"an end before the dump's", {{Bytes{}}}, "", 0, 0, "recvmsg(RTM_GETROUTE): Bad message", 1},
        {"no netlink", {{done()}}, "socket", 0, 0, "socket(AF_NETLINK): Operation not permitted", 0},
        {"the lookup fails", {{done()}}, "ioctl", 0, 0, "ioctl(SIOCGIFINDEX): Operation not permitted", 0},
        {"the request fails", {{done()}}, "sendto", 0, 0, "sendto(RTM_GETROUTE): Operation not permitted", 1},
        {"the answer fails", {{done()}}, "recvmsg", 0, 0, "recvmsg(RTM_GETROUTE): Operation not permitted", 1},
    };
    for (const auto& c : cases) {
        fake = Fake{};
        fake.dumps = c.dumps;
        fake.failing = c.failing;
        fake.recvFlags = c.recvFlags;
        fake.fromPid = c.fromPid;
        // A socket that cannot be made has nothing to close.
        if (std::strcmp(c.failing, "socket") == 0)
            fake.closes = 1;
        EXPECT_EQ(find(), c.said) << c.what;
        EXPECT_EQ(fake.requests, c.requests) << c.what;
    }
}

TEST(FindDefaultRoute, NoInterfaceNoDump)
{
    // ENODEV means that there is no such interface and so no route out of it, which is an answer
    // and not a failure. The EPERM case in the table above fails for the same call.
    fake = Fake{};
    fake.failing = "ioctl";
    fake.err = ENODEV;
    EXPECT_EQ(find(), "none");
    EXPECT_EQ(fake.requests, 0);
}

// One RTM_NEWLINK message: the device, its name, and its attributes.
Bytes device(int ifindex, const char* name, const Bytes& attrs = {})
{
    ifinfomsg head{};
    head.ifi_index = ifindex;
    Bytes body(reinterpret_cast<const unsigned char*>(&head),
               reinterpret_cast<const unsigned char*>(&head) + sizeof head);
    // The name is written with its terminating zero, which is what the + 1 is for.
    const Bytes named = join({attr(IFLA_IFNAME, name, std::strlen(name) + 1), attrs});
    body.insert(body.end(), named.begin(), named.end());
    return message(RTM_NEWLINK, body);
}

Bytes kind(const char* name)
{
    // The kind is nested in IFLA_LINKINFO and goes in without a terminating zero, whereas the
    // VXLAN case below writes one: its 6 bytes are "vxlan" and the zero.
    return attr(IFLA_LINKINFO, attr(IFLA_INFO_KIND, name, std::strlen(name)));
}

// The devices that one dump of the links puts on eth0's wire, by index
// and name, or "failed: <errno>".
std::string wireOf(const Bytes& dump)
{
    // One pass over one dump, without the repeats that findDefaultRoute makes. A device shown
    // before its connection to the wire is known is therefore missed here, or stays without a
    // name.
    fpga::Wire wire;
    fpga::startWire(&wire, eth0);
    if (fpga::scanLinks(&wire, dump.data(), static_cast<int>(dump.size())) != fpga::Scanned::done)
        return "failed: " + std::string(std::strerror(wire.err));
    std::string said;
    // Devices come in the order in which they joined the wire, with eth0 first.
    for (int i = 0; i < wire.devices; ++i)
        said += std::to_string(wire.ifindex[i]) + ":" + wire.name[i] + " ";
    return said;
}

TEST(WireScan, FindsTheDevicesThatShareTheWire)
{
    const Bytes eth0InBridge = device(eth0, "eth0", u32(IFLA_MASTER, 3));
    // The wire grows along IFLA_MASTER and IFLA_LINK in both directions. In the veth case eth0
    // brings in 8, its master brings in 9, and the VLAN on 9 brings in 10, all in one pass because
    // of the order. In the macvlan case 7 is shown before eth0 points to it, so it joins without a
    // name, hence "7: ". An IFLA_LINK beside IFLA_LINK_NETNSID is an index in another namespace
    // and must not be compared with the ones here.
    const struct {
        const char* what;
        Bytes dump;
        const char* wire;
    } cases[] = {
        {"alone", join({device(1, "lo"), device(eth0, "eth0"), done()}), "2:eth0 "},
        {"a port of a bridge", join({eth0InBridge, device(3, "br0"), done()}), "2:eth0 3:br0 "},
        {"a VLAN and a macvlan on it",
         join({device(eth0, "eth0"), device(4, "eth0.5", join({u32(IFLA_LINK, eth0), kind("vlan")})),
               device(5, "mv0", join({u32(IFLA_LINK, eth0), kind("macvlan")})), done()}),
         "2:eth0 4:eth0.5 5:mv0 "},
        {"itself a macvlan of another NIC",
         join({device(7, "enp1s0"), device(eth0, "eth0", join({u32(IFLA_LINK, 7), kind("macvlan")})), done()}),
         "2:eth0 7: "},
        {"a veth whose other end is a port of a bridge",
         join({device(eth0, "eth0", join({u32(IFLA_LINK, 8), kind("veth")})),
               device(8, "peer", join({u32(IFLA_LINK, eth0), u32(IFLA_MASTER, 9), kind("veth")})), device(9, "br0"),
               device(10, "br0.1", join({u32(IFLA_LINK, 9), kind("vlan")})), done()}),
         "2:eth0 8:peer 9:br0 10:br0.1 "},
        {"a VXLAN over it, its device in its data",
         join({device(eth0, "eth0"),
               device(11, "vx1",
                      attr(IFLA_LINKINFO,
                           join({attr(IFLA_INFO_KIND, "vxlan", 6), attr(IFLA_INFO_DATA, u32(IFLA_VXLAN_LINK, eth0))}))),
               done()}),
         "2:eth0 11:vx1 "},
        {"a link in another namespace",
         join({device(eth0, "eth0", join({u32(IFLA_LINK, 9), u32(IFLA_LINK_NETNSID, 0)})),
               device(6, "mv6", join({u32(IFLA_LINK, eth0), u32(IFLA_LINK_NETNSID, 1), kind("macvlan")})), done()}),
         "2:eth0 "},
        {"a link message cut short", join({message(RTM_NEWLINK, Bytes(8, 0))}), "failed: Bad message"},
        {"a route message in a link dump", join({v4default}), "failed: Bad message"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(wireOf(c.dump), c.wire) << c.what;
}

TEST(RouteScan, FindsADefaultRouteOutOfADeviceOnTheWire)
{
    fpga::Wire wire;
    fpga::startWire(&wire, eth0);
    // eth0 is a port of br0, so one link dump puts both on the wire, and a route out of br0 counts
    // as leaving by it.
    const Bytes ports = join({device(eth0, "eth0", u32(IFLA_MASTER, other)), device(other, "br0"), done()});
    ASSERT_EQ(fpga::scanLinks(&wire, ports.data(), static_cast<int>(ports.size())), fpga::Scanned::done);
    const Bytes onBridge = route({.attrs = join({address(RTA_GATEWAY, AF_INET, "198.51.100.1"), u32(RTA_OIF, other)})});
    EXPECT_EQ(scanAll({join({onBridge, done()})}, &wire), "IPv4, table main, via 198.51.100.1");
    // The same dump against a wire of eth0 alone finds nothing, so it is the wire that makes the
    // route match and not the route itself.
    EXPECT_EQ(scanAll({join({onBridge, done()})}), "done");  // on eth0's wire alone, not eth0's
    // Nexthop objects are kept in two arrays that run in parallel, one for ids and one for
    // devices. The count goes up in the second statement, so both writes use the same slot.
    wire.nexthop[wire.nexthops] = 7;
    wire.nexthopDevice[wire.nexthops++] = eth0;
    EXPECT_EQ(scanAll({join({route({.attrs = u32(RTA_NH_ID, 7)}), done()})}, &wire),
              "IPv4, table main, nexthop object 7");
}

TEST(PutRoute, TheLongestFitsItsBuffer)
{
    fpga::DefaultRoute r{};
    r.family = AF_INET6;
    // The largest table number that 32 bits hold, and so the one with the most digits.
    r.table = 4294967295u;
    r.gatewayFamily = AF_INET6;
    std::memset(r.gateway, 0xff, sizeof r.gateway);  // the longest that inet_ntop writes
    // IFNAMSIZ is 16: the 15 characters of the name and its terminating zero, the longest name an
    // interface can have.
    std::memcpy(r.device, "fifteen-chars-x", IFNAMSIZ);
    const std::string want = "IPv6, table 4294967295, via ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff, out of "
                             "fifteen-chars-x, on the same wire";
    EXPECT_EQ(text(r), want);
    // The text above is 109 characters long. Words added to putRoute need this bound checked
    // again.
    EXPECT_LE(want.size(), static_cast<size_t>(fpga::routeText));
}

// The links for findDefaultRoute: eth0 a port of br0, which a VLAN is on,
// shown before br0 is known to be on the wire.
const Bytes stacked = join({device(5, "br0.7", u32(IFLA_LINK, other)), device(eth0, "eth0", u32(IFLA_MASTER, other)),
                            device(other, "br0"), done()});

TEST(FindDefaultRoute, FollowsTheWireAcrossDumps)
{
    // The links are dumped until a dump adds nothing new. In stacked the first dump shows br0.7
    // before br0 is known and then adds br0 through eth0, the second adds br0.7, and the third
    // adds nothing, so there are 3 requests. Interrupted link dumps give up after three as well. A
    // failure at the links ends the search, since a wire known in part could hide a route.
    const struct {
        const char* what;
        std::vector<Bytes> links;
        Bytes routes;
        const char* failing;
        const char* said;
        int linkRequests;
    } cases[] = {
        {"out of the bridge eth0 is a port of",
         {stacked},
         join({route({.attrs = join({address(RTA_GATEWAY, AF_INET, "192.0.2.1"), u32(RTA_OIF, other)})}), done()}),
         "",
         "IPv4, table main, via 192.0.2.1, out of br0, on the same wire",
         3},
        {"out of a VLAN on the bridge, in parts",
         {device(5, "br0.7", u32(IFLA_LINK, other)),
          join({device(eth0, "eth0", u32(IFLA_MASTER, other)), device(other, "br0"), done()})},
         join({route({.attrs = u32(RTA_OIF, 5)}), done()}),
         "",
         "IPv4, table main, out of br0.7, on the same wire",
         3},
        {"a default route on no device of the wire",
         {stacked},
         join({route({.attrs = u32(RTA_OIF, 9)}), done()}),
         "",
         "none",
         3},
        {"more devices than it holds",
         {[] {
             // Every one of these devices sits on eth0 and belongs on the wire. Together with eth0
             // that makes wireDevices + 1, more than the wire holds. The search has to fail then,
             // because leaving devices out could miss a default route.
             Bytes many = device(eth0, "eth0");
             for (int i = 10; i < 10 + fpga::wireDevices; ++i)
                 many = join({many, device(i, "v", u32(IFLA_LINK, eth0))});
             return join({many, done()});
         }()},
         join({done()}),
         "",
         "RTM_GETLINK: Too many links",
         1},
        {"the kernel refuses the links",
         {error(-EPERM)},
         join({done()}),
         "",
         "RTM_GETLINK: Operation not permitted",
         1},
        {"the links change every time",
         {[] {
             Bytes changed = done();
             changed[6] |= NLM_F_DUMP_INTR;
             return changed;
         }()},
         join({done()}),
         "",
         "RTM_GETLINK: Resource temporarily unavailable",
         3},
        {"the links' request fails",
         {done()},
         join({done()}),
         "link sendto",
         "sendto(RTM_GETLINK): Operation not permitted",
         1},
        {"the links' answer fails",
         {done()},
         join({done()}),
         "link recvmsg",
         "recvmsg(RTM_GETLINK): Operation not permitted",
         1},
    };
    for (const auto& c : cases) {
        fake = Fake{};
        fake.links = c.links;
        // One dump in a single part. The nexthop script keeps its default, an empty dump.
        fake.dumps = {{c.routes}};
        fake.failing = c.failing;
        EXPECT_EQ(find(), c.said) << c.what;
        EXPECT_EQ(fake.linkRequests, c.linkRequests) << c.what;
    }
}

// One RTM_NEWNEXTHOP message: the object's id and attributes.
Bytes nexthop(unsigned id, const Bytes& attrs = {})
{
    // The id is itself an attribute, NHA_ID, and not a field of the header, so it is put before
    // the ones the caller gives.
    nhmsg head{};
    head.nh_family = AF_INET;
    Bytes body(reinterpret_cast<const unsigned char*>(&head),
               reinterpret_cast<const unsigned char*>(&head) + sizeof head);
    const Bytes all = join({u32(NHA_ID, id), attrs});
    body.insert(body.end(), all.begin(), all.end());
    return message(RTM_NEWNEXTHOP, body);
}

// The payload of NHA_GROUP is a plain array of nexthop_grp, 8 bytes for each member, and the
// number of members follows from its length. Two ids give 16 bytes.
Bytes group(std::initializer_list<unsigned> ids)
{
    Bytes members;
    for (unsigned id : ids) {
        nexthop_grp member{};
        member.id = id;
        append(&members, &member, sizeof member);
    }
    return attr(NHA_GROUP, members);
}

// The nexthop objects that one dump puts on a wire of eth0 and br0 (other),
// as id@device, or "failed: <errno>".
std::string nexthopsOf(const Bytes& dump)
{
    fpga::Wire wire;
    fpga::startWire(&wire, eth0);
    // Puts br0 on the wire by hand, so the nexthop scan is tested without a link dump before it.
    wire.ifindex[wire.devices++] = other;
    if (fpga::scanNexthops(&wire, dump.data(), static_cast<int>(dump.size())) != fpga::Scanned::done)
        return "failed: " + std::string(std::strerror(wire.err));
    std::string said;
    // The device beside a group's id is that of the member that leaves by the wire.
    for (int i = 0; i < wire.nexthops; ++i)
        said += std::to_string(wire.nexthop[i]) + "@" + std::to_string(wire.nexthopDevice[i]) + " ";
    return said;
}

TEST(NexthopScan, FindsTheObjectsThatLeaveByTheWire)
{
    // Object 5 groups 3, which leaves by device 9 off the wire, and 4, which leaves by br0. One
    // such member is enough, so the group is listed as 5@3. A blackhole has no device and is
    // passed over. A payload of 5 bytes is no whole number of 8-byte members, so it is refused and
    // not rounded down.
    const struct {
        const char* what;
        Bytes dump;
        const char* found;
    } cases[] = {
        {"on eth0, on the bridge, elsewhere",
         join({nexthop(1, u32(NHA_OIF, eth0)), nexthop(2, u32(NHA_OIF, other)), nexthop(3, u32(NHA_OIF, 9)), done()}),
         "1@2 2@3 "},
        {"a group after its member on the wire",
         join({nexthop(3, u32(NHA_OIF, 9)), nexthop(4, u32(NHA_OIF, other)), nexthop(5, group({3, 4})), done()}),
         "4@3 5@3 "},
        {"a group of none on it", join({nexthop(3, u32(NHA_OIF, 9)), nexthop(5, group({3})), done()}), ""},
        {"a blackhole", join({nexthop(6, attr(NHA_BLACKHOLE, nullptr, 0)), done()}), ""},
        {"a group of a length no member has", join({nexthop(5, attr(NHA_GROUP, "\1\0\0\0\0", 5)), done()}),
         "failed: Bad message"},
        {"a nexthop without its header", join({message(RTM_NEWNEXTHOP, Bytes(4, 0))}), "failed: Bad message"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(nexthopsOf(c.dump), c.found) << c.what;
}

TEST(FindDefaultRoute, ResolvesARouteNamedByItsNexthopObject)
{
    // This order settles in two link dumps: the first adds br0, and the second adds nothing.
    const Bytes bridged = join({device(eth0, "eth0", u32(IFLA_MASTER, other)), device(other, "br0"), done()});
    // The group before its member: a second dump finds it.
    const Bytes objects =
        join({nexthop(5, group({1})), nexthop(1, u32(NHA_OIF, other)), nexthop(2, u32(NHA_OIF, 9)), done()});
    // A kernel that does not know the request answers it with this error. It is taken as "no
    // objects" and the search goes on to the routes, whereas EPERM ends it.
    Bytes unsupported = error(-EOPNOTSUPP);
    // In objects the group 5 comes before its member 1. The first dump learns that 1 leaves by
    // br0, the second that 5 does through it, and the third adds nothing, hence 3 requests. Object
    // 2 leaves by device 9, so a route that names it is no match. Where the objects cannot be
    // read, requests stays 0, as no route dump is asked for.
    const struct {
        const char* what;
        Bytes nexthops;
        Bytes routes;
        const char* failing;
        const char* said;
        int nexthopRequests;
        int requests;
    } cases[] = {
        {"a group whose member leaves by the bridge", objects, join({route({.attrs = u32(RTA_NH_ID, 5)}), done()}), "",
         "IPv4, table main, nexthop object 5, out of br0, on the same wire", 3, 1},
        {"an object of another device", objects, join({route({.attrs = u32(RTA_NH_ID, 2)}), done()}), "", "none", 3, 1},
        {"a kernel without nexthop objects", unsupported, join({subnet, v4default}), "",
         "IPv4, table main, via 192.0.2.1", 1, 1},
        {"the kernel refuses the objects", error(-EPERM), join({done()}), "", "RTM_GETNEXTHOP: Operation not permitted",
         1, 0},
        {"the objects' request fails", done(), join({done()}), "nexthop sendto",
         "sendto(RTM_GETNEXTHOP): Operation not permitted", 1, 0},
        {"the objects' answer fails", done(), join({done()}), "nexthop recvmsg",
         "recvmsg(RTM_GETNEXTHOP): Operation not permitted", 1, 0},
    };
    for (const auto& c : cases) {
        fake = Fake{};
        fake.links = {bridged};
        fake.nexthops = {c.nexthops};
        fake.dumps = {{c.routes}};
        fake.failing = c.failing;
        EXPECT_EQ(find(), c.said) << c.what;
        EXPECT_EQ(fake.linkRequests, 2) << c.what;
        EXPECT_EQ(fake.nexthopRequests, c.nexthopRequests) << c.what;
        EXPECT_EQ(fake.requests, c.requests) << c.what;
    }
}

struct Outcome {
    int status;
    std::string out, err;
};

// Runs the program's exchange on the fake system and keeps what it prints. Both captures have to
// be fetched again before returning, as a capture left open would swallow later output.
Outcome runRefused()
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Outcome o;
    o.status = app::exchange(&fakeSys);
    o.out = testing::internal::GetCapturedStdout();
    o.err = testing::internal::GetCapturedStderr();
    return o;
}

TEST(Run, RefusesTheMachinesOwnNetwork)
{
    fake = Fake{};
    fake.dumps = {{v4default}};
    const Outcome o = runRefused();
    EXPECT_EQ(o.status, 1);
    // A refusal goes to standard error alone, so whoever reads the results from standard output
    // sees nothing of it.
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err,
              "eth0 carries a default route (IPv4, table main, via 192.0.2.1): it is this machine's own network, "
              "not the board's link, and nothing was sent; give the board a NIC of its own and lend it as eth0 "
              "with 'burstloop-netns up NIC' (burstloop-netns(8))\n");
    // The refusal has to come before a packet socket is even asked for, and not merely before the
    // first frame.
    EXPECT_FALSE(fake.packet);
    EXPECT_FALSE(fake.sent);
}

TEST(Run, RefusesWhereTheRoutesCannotBeRead)
{
    fake = Fake{};
    fake.dumps = {{done()}};
    fake.failing = "socket";
    // Differs from the default EPERM, so the message below must carry the errno of the failed
    // call.
    fake.err = EAFNOSUPPORT;
    fake.closes = 1;
    const Outcome o = runRefused();
    // Not knowing counts as a refusal: if the routes cannot be read, the run ends with the same
    // status as when a default route is found.
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "cannot tell whether eth0 carries a default route, so nothing was sent: socket(AF_NETLINK): "
                     "Address family not supported by protocol\n");
    EXPECT_FALSE(fake.packet);
    EXPECT_FALSE(fake.sent);
}

}
