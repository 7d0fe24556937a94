/*
 * Builds the SNMPv3 discovery probe by hand in BER, reads the agent's Report back, and extracts
 * its engine ID, boots and time, all without net-snmp. tlv and integer assemble the request from
 * the innermost elements outward. Reader walks a reply element by element and consumes bytes only
 * once an element fits. discover_engine splits the peer string with split_peer and opens a
 * UdpSocket. It then repeats the same probe until parse_discovery_reply accepts a datagram or the
 * attempts run out.
 */
#include "drivers/snmp_engine_discovery.h"

#include <chrono>
#include <random>

#include "drivers/udp_socket.h"

namespace tessivar::snmp {
namespace {

constexpr unsigned char kInteger = 0x02;
constexpr unsigned char kOctetString = 0x04;
constexpr unsigned char kSequence = 0x30;
constexpr unsigned char kGetRequest = 0xa0;
constexpr unsigned char kReport = 0xa8;
constexpr int kUsmSecurityModel = 3;
constexpr int kSnmpV3 = 3;

// Wraps content as tag, length, content. Lengths below 128 take one byte; longer ones use the long
// form, so 300 bytes of content get the length bytes 0x82 0x01 0x2C.
std::string tlv(unsigned char tag, const std::string& content)
{
    std::string out(1, static_cast<char>(tag));
    const std::size_t length = content.size();
    if (length < 0x80) {
        out += static_cast<char>(length);
    } else {
        std::string bytes;
        for (std::size_t rest = length; rest; rest >>= 8)
            bytes.insert(bytes.begin(), static_cast<char>(rest & 0xff));
        out += static_cast<char>(0x80 | bytes.size());
        out += bytes;
    }
    return out + content;
}

std::string integer(std::int64_t value)
{
    // Two's complement, shortest form.
    std::string bytes;
    // Bytes are prepended from the low end until what is left is only the sign extension of the
    // first byte. 128 gives 00 80 (a lone 80 would read as negative), -1 gives FF, and 65507 gives
    // 00 FF E3.
    do {
        bytes.insert(bytes.begin(), static_cast<char>(value & 0xff));
        value >>= 8;
    } while (!((value == 0 && !(bytes.front() & 0x80)) || (value == -1 && (bytes.front() & 0x80))));
    return tlv(kInteger, bytes);
}

// Reads BER elements from a byte range, refusing anything that runs past it.
class Reader {
public:
    explicit Reader(std::string_view data) : data_(data) {}

    // The content of the next element if it has tag; nullopt otherwise.
    std::optional<std::string_view> take(unsigned char tag)
    {
        // Fewer than two bytes, or another tag, fails without consuming anything; data_ moves
        // forward only on success.
        if (data_.size() < 2 || static_cast<unsigned char>(data_[0]) != tag)
            return std::nullopt;
        std::size_t pos = 1;
        std::size_t length = static_cast<unsigned char>(data_[pos++]);
        if (length & 0x80) {
            const std::size_t count = length & 0x7f;
            // Long-form lengths of one to four bytes are accepted; the indefinite form (count 0)
            // and longer length fields are refused.
            if (count == 0 || count > 4 || data_.size() < pos + count)
                return std::nullopt;
            length = 0;
            for (std::size_t i = 0; i < count; ++i)
                length = (length << 8) | static_cast<unsigned char>(data_[pos++]);
        }
        // Compared as size minus position, so a huge decoded length cannot wrap the sum.
        if (data_.size() - pos < length)
            return std::nullopt;
        const std::string_view content = data_.substr(pos, length);
        data_.remove_prefix(pos + length);
        return content;
    }

    std::optional<std::int64_t> take_integer()
    {
        const auto content = take(kInteger);
        // At most five content bytes: enough for any 32-bit value, unsigned ones included (00 FF
        // FF FF FF is 4294967295), so the result always fits int64_t.
        if (!content || content->empty() || content->size() > 5)
            return std::nullopt;
        // The first byte carries the sign.
        std::int64_t value = static_cast<signed char>((*content)[0]);
        for (std::size_t i = 1; i < content->size(); ++i)
            value = value * 256 + static_cast<unsigned char>((*content)[i]);
        return value;
    }

    // The tag of the next element, 0 at the end.
    unsigned char peek() const { return data_.empty() ? 0 : static_cast<unsigned char>(data_[0]); }

private:
    std::string_view data_;
};

// Splits "udp:host:port" / "udp6:[host]:port" into its parts.
bool split_peer(const std::string& peer, std::string& host, std::string& port, bool& ipv6)
{
    // Without a "udp:" or "udp6:" prefix, the whole text is read as host:port with ipv6 false.
    std::string_view rest = peer;
    ipv6 = false;
    if (rest.starts_with("udp6:")) {
        ipv6 = true;
        rest.remove_prefix(5);
    } else if (rest.starts_with("udp:")) {
        rest.remove_prefix(4);
    }
    // The last colon splits, so an IPv6 host keeps its own colons: "udp6:[fe80::1]:161" gives host
    // "fe80::1" and port "161". An empty host or port fails; the port is not checked for digits
    // here.
    const auto colon = rest.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == rest.size())
        return false;
    std::string_view name = rest.substr(0, colon);
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']')
        name = name.substr(1, name.size() - 2);
    host = std::string(name);
    port = std::string(rest.substr(colon + 1));
    return true;
}

} // namespace

std::string discovery_request(std::int32_t message_id)
{
    // Header fields in SNMPv3 message-header order: message ID, maximum message size, flags,
    // security model.
    const std::string header = tlv(kSequence, integer(message_id) + integer(65507)
                                                  + tlv(kOctetString, std::string(1, '\x04')) // reportable
                                                  + integer(kUsmSecurityModel));
    // Empty engine ID, boots, time, user name and both parameters.
    const std::string security = tlv(kSequence, tlv(kOctetString, "") + integer(0) + integer(0)
                                                    + tlv(kOctetString, "") + tlv(kOctetString, "")
                                                    + tlv(kOctetString, ""));
    // The PDU's request ID is message_id again, with zero error fields and an empty variable list.
    const std::string pdu = tlv(kGetRequest, integer(message_id) + integer(0) + integer(0) + tlv(kSequence, ""));
    // Empty context engine ID and context name.
    const std::string scoped = tlv(kSequence, tlv(kOctetString, "") + tlv(kOctetString, "") + pdu);
    // The security parameters travel as an octet string that holds their own sequence, after the
    // version number 3.
    return tlv(kSequence, integer(kSnmpV3) + header + tlv(kOctetString, security) + scoped);
}

std::optional<EngineInfo> parse_discovery_reply(std::string_view packet, std::int32_t message_id)
{
    Reader outer(packet);
    // Each stage builds a Reader over the content of the previous element; any element that is
    // missing or has the wrong tag refuses the packet.
    const auto message = outer.take(kSequence);
    if (!message)
        return std::nullopt;
    Reader fields(*message);
    // A missing integer also compares unequal, so it refuses too.
    if (fields.take_integer() != kSnmpV3)
        return std::nullopt;
    const auto header = fields.take(kSequence);
    if (!header)
        return std::nullopt;
    Reader header_fields(*header);
    // Only the header's message ID is compared; it is what tells this answer from one to another
    // request.
    if (header_fields.take_integer() != message_id)
        return std::nullopt;
    const auto security_octets = fields.take(kOctetString);
    if (!security_octets)
        return std::nullopt;
    // The discovery answer is sent in the clear: a Report in a plain scoped PDU.
    const auto scoped = fields.take(kSequence);
    if (!scoped)
        return std::nullopt;
    Reader scoped_fields(*scoped);
    // Skips the context engine ID and name, then requires the next element to be a Report; the
    // Report's contents are not read.
    if (!scoped_fields.take(kOctetString) || !scoped_fields.take(kOctetString) || scoped_fields.peek() != kReport)
        return std::nullopt;

    // The security parameters are parsed only after the rest was accepted.
    Reader security_outer(*security_octets);
    const auto security = security_outer.take(kSequence);
    if (!security)
        return std::nullopt;
    Reader security_fields(*security);
    const auto engine_id = security_fields.take(kOctetString);
    const auto boots = security_fields.take_integer();
    const auto time = security_fields.take_integer();
    // RFC 3411: an engine ID has 5 to 32 octets; the library takes 1 to 32.
    if (!engine_id || engine_id->empty() || engine_id->size() > 32 || !boots || !time || *boots < 0
        || *boots > INT32_MAX || *time < 0 || *time > INT32_MAX)
        return std::nullopt;
    // boots and time were bounded to 0..INT32_MAX, so the casts keep their values.
    return EngineInfo{std::string(*engine_id), static_cast<std::uint32_t>(*boots), static_cast<std::uint32_t>(*time)};
}

DiscoveryResult discover_engine(const std::string& peer, int attempts, int attempt_timeout_ms)
{
    DiscoveryResult result;
    std::string host;
    std::string port;
    bool ipv6 = false;
    if (!split_peer(peer, host, port, ipv6)) {
        result.error = "not a UDP address: " + peer;
        return result;
    }
    std::optional<UdpSocket> socket;
    try {
        socket.emplace(host, port, ipv6);
    } catch (const UdpSocket::Unreachable& unreachable) {
        result.error = unreachable.what();
        return result;
    }

    // One generator per thread, seeded once, so concurrent probes share no generator state.
    static thread_local std::mt19937 random{std::random_device{}()};
    // Masked to 31 bits, so the ID is never negative and encodes in at most four content bytes.
    const auto message_id = static_cast<std::int32_t>(random() & 0x7fffffff);
    const std::string request = discovery_request(message_id);
    using Clock = std::chrono::steady_clock;
    // Every attempt resends the same request with the same ID, so a late answer to an earlier send
    // is still accepted. With the defaults the probe waits up to 6 × 1000 ms; attempts of 0 or
    // less gives the time-out error at once.
    for (int attempt = 0; attempt < attempts; ++attempt) {
        // A refused send (an ICMP unreachable from an earlier attempt) counts
        // as an attempt without an answer, as the library counts it.
        socket->send(request);
        const auto deadline = Clock::now() + std::chrono::milliseconds(attempt_timeout_ms);
        while (true) {
            // The remaining time is recomputed for each datagram, so replies that do not match
            // keep the wait within this attempt's deadline.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                break;
            const auto datagram = socket->receive(left);
            // No datagram before the deadline ends this attempt and moves on to the next send.
            if (!datagram)
                break;
            // An empty datagram (a refused receive) waits out this attempt.
            if (auto engine = parse_discovery_reply(*datagram, message_id)) {
                result.engine = std::move(engine);
                return result;
            }
        }
    }
    result.error = "no answer (time-out)";
    return result;
}

} // namespace tessivar::snmp
