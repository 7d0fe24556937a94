// SNMP answer decoding: a response PDU in BER as an agent sends it, parsed by
// net-snmp, its bindings read by varbind_number and decoded by the variable table
// (JSON text up to the first NUL byte); bindings with value buffers cut short;
// object identifier texts; and the security settings of a device.
//
// Input: <variable table JSON> NUL <2-byte PDU length> <BER PDU> <further data>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include "data/device_data.h"
#include "drivers/snmp_driver.h"
#include "drivers/snmp_session.h"
#include "support/fuzz_support.h"

using namespace tessivar;
using tessivar::fuzz::check;

namespace {

// Lets unique_ptr free a net-snmp PDU with snmp_free_pdu on every return path of parse_response.
struct PduFree {
    void operator()(netsnmp_pdu* pdu) const { snmp_free_pdu(pdu); }
};

// Gives dotted decimal with no leading point: arcs {1, 3, 6} give "1.3.6", and zero length gives
// an empty string.
std::string oid_text(const oid* arcs, std::size_t length)
{
    std::string text;
    for (std::size_t i = 0; i < length; ++i)
        text += (i ? "." : "") + std::to_string(arcs[i]);
    return text;
}

// The bindings of a response PDU, read the way a poll reads them.
std::vector<snmp::Varbind> parse_response(std::vector<std::uint8_t> packet)
{
    // Any failure returns an empty list, so the later checks run with no bindings. packet is a
    // private copy handed to snmp_pdu_parse as a mutable buffer, and length is its byte count.
    std::vector<snmp::Varbind> varbinds;
    std::unique_ptr<netsnmp_pdu, PduFree> pdu(snmp_pdu_create(SNMP_MSG_RESPONSE));
    if (!pdu)
        return varbinds;
    pdu->version = SNMP_VERSION_2c;
    std::size_t length = packet.size();
    if (snmp_pdu_parse(pdu.get(), packet.data(), &length) != SNMPERR_SUCCESS)
        return varbinds;
    for (const netsnmp_variable_list* v = pdu->variables; v; v = v->next_variable)
        varbinds.push_back({oid_text(v->name, v->name_length), snmp::varbind_number(*v)});
    return varbinds;
}

// A binding whose value buffer has exactly the length it claims, so that a read
// past the length is an address fault.
void check_short_binding(FuzzedDataProvider& input)
{
    // The input picks one of these numeric and non-numeric ASN.1 types for the binding.
    static constexpr u_char kTypes[] = {ASN_INTEGER, ASN_COUNTER, ASN_GAUGE,     ASN_TIMETICKS, ASN_UINTEGER,
                                        ASN_COUNTER64, ASN_OCTET_STR, ASN_NULL, ASN_OBJECT_ID, SNMP_NOSUCHOBJECT};
    netsnmp_variable_list variable{};
    variable.type = kTypes[input.ConsumeIntegralInRange<std::size_t>(0, std::size(kTypes) - 1)];
    const auto length = input.ConsumeIntegralInRange<std::size_t>(0, 16);
    // At least one byte is allocated, but an empty value leaves val.string null, so any read of an
    // empty value dereferences null.
    auto buffer = std::make_unique<u_char[]>(std::max<std::size_t>(length, 1));
    for (std::size_t i = 0; i < length; ++i)
        buffer[i] = input.ConsumeIntegral<u_char>();
    variable.val.string = length ? buffer.get() : nullptr;
    variable.val_len = length;

    const auto number = snmp::varbind_number(variable);
    if (!number)
        return;
    // A number must be finite, and an INTEGER must equal its buffer read as a native long. Every
    // other type except COUNTER64 must lie in 0..4294967295, the unsigned 32-bit range.
    check(std::isfinite(*number), "a binding gave a number that is not finite");
    if (variable.type == ASN_INTEGER) {
        long raw;
        std::memcpy(&raw, buffer.get(), sizeof raw);
        check(*number == static_cast<double>(raw), "an INTEGER binding reads as another number");
    } else if (variable.type != ASN_COUNTER64) {
        check(*number >= 0 && *number <= 4294967295.0, "an unsigned 32-bit binding out of range");
    }
}

void check_oid_text(const std::string& text)
{
    // Texts that parse_oid rejects are skipped.
    const auto arcs = snmp::parse_oid(text);
    if (!arcs)
        return;
    // An accepted identifier has between 2 and MAX_OID_LEN arcs.
    check(arcs->size() >= 2 && arcs->size() <= MAX_OID_LEN, "an identifier of impossible length was read");
    std::string joined;
    for (std::size_t i = 0; i < arcs->size(); ++i)
        joined += (i ? "." : "") + std::to_string((*arcs)[i]);
    const auto again = snmp::parse_oid(joined);
    check(again && *again == *arcs, "identifier " + joined + " does not read back");
    check(snmp::parse_oid("." + joined) == again, "a leading point changes identifier " + joined);
}

void check_decoding(const Json& table, const std::vector<snmp::Varbind>& varbinds)
{
    SnmpDecoded decoded;
    try {
        decoded = decode_snmp_varbinds(varbinds, table);
    } catch (const std::invalid_argument&) {
        return; // a "coff" that is not a number
    }
    // Each decoded vid must be an object entry of the table, with a numeric value. Its oid,
    // without a leading point, must match the oid of some binding.
    for (const auto& [vid, value] : decoded.values) {
        check(table.contains(vid) && table[vid].is_object(), "decoded " + vid + ", which the table lacks");
        const Json& entry = table[vid];
        const std::string oid = entry.value("oid", std::string());
        // Bindings carry oids without a leading point, so the table's oid is trimmed the same way
        // before the comparison.
        const std::string canonical = !oid.empty() && oid[0] == '.' ? oid.substr(1) : oid;
        check(std::any_of(varbinds.begin(), varbinds.end(), [&](const auto& v) { return v.oid == canonical; }),
              "decoded " + vid + " without a binding of its identifier");
        check(value.is_number(), "variable " + vid + " decoded to no number");
    }
}

// The bindings a poll would get for the table's identifiers, numbers from the input.
std::vector<snmp::Varbind> answer_for(const Json& table, FuzzedDataProvider& input)
{
    std::vector<snmp::Varbind> varbinds;
    // For each entry with a string oid, the input decides whether it is answered. An answered
    // entry gets an int32 number when the probability draw is below 0.9, and no number otherwise.
    for (const auto& [vid, entry] : table.items()) {
        if (!entry.is_object() || !entry.contains("oid") || !entry["oid"].is_string() || !input.ConsumeBool())
            continue;
        std::string oid = entry["oid"].get<std::string>();
        if (!oid.empty() && oid[0] == '.')
            oid.erase(0, 1);
        std::optional<double> number;
        if (input.ConsumeProbability<double>() < 0.9)
            number = static_cast<double>(input.ConsumeIntegral<std::int32_t>());
        varbinds.push_back({oid, number});
    }
    return varbinds;
}

void check_security(const Json& table, FuzzedDataProvider& input)
{
    // The names include case variants, the version "v4" and the bare "SHA" and "AES", so
    // make_security is also given names it may reject.
    static const char* const kVersions[] = {"v1", "V2c", "v3", "V3", "v4"};
    static const char* const kAuth[] = {"No Auth", "MD5", "SHA-1", "SHA-224", "SHA-256", "SHA-384", "SHA-512", "SHA"};
    static const char* const kPriv[] = {"No Priv", "DES", "3DES", "AES-128", "AES-192", "AES-256", "AES"};
    Json config = {{"version", kVersions[input.ConsumeIntegralInRange<std::size_t>(0, std::size(kVersions) - 1)]},
                   {"host", "127.0.0.1"},
                   {"port", input.ConsumeIntegralInRange<int>(-1, 70000)},
                   {"username", input.ConsumeRandomLengthString(16)},
                   {"auth_proto", kAuth[input.ConsumeIntegralInRange<std::size_t>(0, std::size(kAuth) - 1)]},
                   {"auth_key", input.ConsumeRandomLengthString(16)},
                   {"priv_proto", kPriv[input.ConsumeIntegralInRange<std::size_t>(0, std::size(kPriv) - 1)]},
                   {"priv_key", input.ConsumeRandomLengthString(16)}};
    // make_security may return nothing. When it returns settings, each key must be kept exactly
    // when its protocol is not None, and an UnusableSettings from check_security is allowed.
    const auto security = SNMPDriver::make_security(config);
    if (security) {
        check(security->auth_key.has_value() == (security->auth != snmp::AuthProtocol::None),
              "an authentication key kept without its protocol");
        check(security->priv_key.has_value() == (security->priv != snmp::PrivProtocol::None),
              "a privacy key kept without its protocol");
        try {
            snmp::check_security(*security);
        } catch (const snmp::UnusableSettings&) {
        }
    }
    // Building the driver checks the table's identifiers and the settings; it
    // sends nothing until its first poll, which never comes here.
    DeviceData store;
    // The driver is built whether or not make_security accepted the settings, and it must report
    // no write support.
    SNMPDriver driver(config, table, store);
    check(!driver.supports_writes(), "the SNMP driver takes writes");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::prepare_process();
    // The library is set up once per process, before any input's PDU is parsed.
    snmp::initialise_library();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // split.text is the JSON before the first NUL. Anything that is not a JSON object becomes an
    // empty table, so decoding still runs.
    const auto split = fuzz::split_at_nul(data, size);
    Json table = Json::parse(split.text, nullptr, false);
    if (table.is_discarded() || !table.is_object())
        table = Json::object();
    auto rest = split.rest;

    std::vector<snmp::Varbind> varbinds;
    if (rest.size() >= 2) {
        // The PDU length is two big-endian bytes, clipped to what is present. For example, 01 00
        // asks for 256 bytes, but with only 40 bytes after it, 40 are parsed. The bytes after the
        // PDU feed the FuzzedDataProvider.
        const std::size_t length = std::min<std::size_t>((rest[0] << 8) | rest[1], rest.size() - 2);
        const auto response = rest.subspan(2, length);
        varbinds = parse_response(std::vector<std::uint8_t>(response.begin(), response.end()));
        rest = rest.subspan(2 + length);
    }
    FuzzedDataProvider input(rest.data(), rest.size());
    // Every binding name from the parsed PDU must pass the identifier checks.
    for (const auto& varbind : varbinds)
        check_oid_text(varbind.oid);
    check_decoding(table, varbinds);
    // Decoding runs on the parsed PDU's bindings and again on bindings built for the table's own
    // identifiers.
    check_decoding(table, answer_for(table, input));
    check_oid_text(input.ConsumeRandomLengthString(64));
    check_short_binding(input);
    check_security(table, input);
    return 0;
}
