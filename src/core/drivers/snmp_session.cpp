#include "drivers/snmp_session.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <set>
#include <string_view>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/library/large_fd_set.h>
#include <net-snmp/library/lcd_time.h>

#include "drivers/snmp_engine_discovery.h"
#include "utils/secure_zero.h"

namespace tessivar::snmp {
namespace {

// net-snmp keeps its USM user cache and its engine-time table process-wide and
// is built without locking of its own. Every call that may touch them (opening
// and closing a session, sending, reading and resending a v3 request) runs
// under this lock; waiting for an agent never does, so a silent agent delays
// nobody else.
std::recursive_mutex& library_mutex()
{
    static std::recursive_mutex mutex;
    return mutex;
}

std::mutex state_directory_mutex;
std::function<std::filesystem::path()> state_directory;

std::function<std::filesystem::path()> state_directory_locator()
{
    std::lock_guard lock(state_directory_mutex);
    return state_directory;
}

int log_to_stderr(int, int, void* server_arg, void*)
{
    const auto* message = static_cast<const snmp_log_message*>(server_arg);
    if (message && message->msg && message->priority <= LOG_WARNING)
        std::fprintf(stderr, "net-snmp: %s", message->msg);
    return SNMP_ERR_NOERROR;
}

struct SessionCloser {
    void operator()(void* session) const
    {
        std::lock_guard lock(library_mutex());
        snmp_sess_close(session);
    }
};
using SessionHandle = std::unique_ptr<void, SessionCloser>;

struct PduDeleter {
    void operator()(netsnmp_pdu* pdu) const { snmp_free_pdu(pdu); }
};
using PduPtr = std::unique_ptr<netsnmp_pdu, PduDeleter>;

struct ProtocolOid {
    const oid* arcs;
    std::size_t length;
};

ProtocolOid auth_oid(AuthProtocol protocol)
{
    switch (protocol) {
    case AuthProtocol::MD5: return {usmHMACMD5AuthProtocol, OID_LENGTH(usmHMACMD5AuthProtocol)};
    case AuthProtocol::SHA1: return {usmHMACSHA1AuthProtocol, OID_LENGTH(usmHMACSHA1AuthProtocol)};
    case AuthProtocol::SHA224: return {usmHMAC128SHA224AuthProtocol, OID_LENGTH(usmHMAC128SHA224AuthProtocol)};
    case AuthProtocol::SHA256: return {usmHMAC192SHA256AuthProtocol, OID_LENGTH(usmHMAC192SHA256AuthProtocol)};
    case AuthProtocol::SHA384: return {usmHMAC256SHA384AuthProtocol, OID_LENGTH(usmHMAC256SHA384AuthProtocol)};
    case AuthProtocol::SHA512: return {usmHMAC384SHA512AuthProtocol, OID_LENGTH(usmHMAC384SHA512AuthProtocol)};
    case AuthProtocol::None: break;
    }
    return {usmNoAuthProtocol, OID_LENGTH(usmNoAuthProtocol)};
}

// AES-192 and AES-256 are the key-extension variant most network cards use
// (the one net-snmp calls AES-192-C/AES-256-C); the draft variant with the
// same names is incompatible with it.
std::optional<ProtocolOid> priv_oid(PrivProtocol protocol)
{
    switch (protocol) {
    case PrivProtocol::None: return ProtocolOid{usmNoPrivProtocol, OID_LENGTH(usmNoPrivProtocol)};
    case PrivProtocol::DES: return ProtocolOid{usmDESPrivProtocol, OID_LENGTH(usmDESPrivProtocol)};
    case PrivProtocol::AES128: return ProtocolOid{usmAESPrivProtocol, OID_LENGTH(usmAESPrivProtocol)};
    case PrivProtocol::AES192: return ProtocolOid{usmAES192CiscoPrivProtocol, OID_LENGTH(usmAES192CiscoPrivProtocol)};
    case PrivProtocol::AES256: return ProtocolOid{usmAES256CiscoPrivProtocol, OID_LENGTH(usmAES256CiscoPrivProtocol)};
    case PrivProtocol::TripleDES: break; // not in net-snmp
    }
    return std::nullopt;
}

// Derives the localisable key (Ku) from a pass phrase with the
// authentication protocol's hash, as USM does for both keys.
std::size_t derive_key(AuthProtocol auth, const std::string& pass_phrase, u_char* out, std::size_t capacity)
{
    const ProtocolOid hash = auth_oid(auth);
    std::size_t length = capacity;
    if (generate_Ku(hash.arcs, static_cast<u_int>(hash.length),
                    reinterpret_cast<const u_char*>(pass_phrase.data()), pass_phrase.size(), out, &length)
        != SNMPERR_SUCCESS)
        throw UnusableSettings("the SNMPv3 key cannot be derived from its pass phrase");
    return length;
}

// The library caches USM users process-wide by engine and name, keys
// included: without this, a session with a changed (or wrong) key would still
// succeed on the keys of an earlier one. Called under library_mutex().
void forget_cached_user(const std::string& engine_id, const std::string& name)
{
    usmUser* user = usm_get_userList();
    while (user) {
        usmUser* next = user->next;
        if (user->name && name == user->name && user->engineID
            && std::string_view(reinterpret_cast<const char*>(user->engineID), user->engineIDLen) == engine_id) {
            usm_remove_user(user);
            usm_free_user(user);
        }
        user = next;
    }
}

// Sessions of one user at one engine take turns: each one starts and ends by
// forgetting the library's cached copy of that user, which must not vanish
// under another session's request. Sessions of other users or other engines
// (a silent card among them) go on at the same time.
class UserTurn {
public:
    explicit UserTurn(std::string key) : key_(std::move(key))
    {
        std::unique_lock lock(mutex());
        released().wait(lock, [this] { return !taken().contains(key_); });
        taken().insert(key_);
    }
    ~UserTurn()
    {
        {
            std::lock_guard lock(mutex());
            taken().erase(key_);
        }
        released().notify_all();
    }
    UserTurn(const UserTurn&) = delete;
    UserTurn& operator=(const UserTurn&) = delete;

private:
    static std::mutex& mutex()
    {
        static std::mutex instance;
        return instance;
    }
    static std::condition_variable& released()
    {
        static std::condition_variable instance;
        return instance;
    }
    static std::set<std::string>& taken()
    {
        static std::set<std::string> instance;
        return instance;
    }

    std::string key_;
};

std::string oid_to_text(const oid* arcs, std::size_t length)
{
    std::string text;
    for (std::size_t i = 0; i < length; ++i) {
        if (i)
            text += '.';
        text += std::to_string(arcs[i]);
    }
    return text;
}

std::string take_error_text(char* text)
{
    std::string result = text ? text : "unknown error";
    std::free(text);
    return result;
}

PduPtr request(const std::vector<std::vector<oid>>& names)
{
    PduPtr pdu(snmp_pdu_create(SNMP_MSG_GET));
    if (!pdu)
        throw std::bad_alloc();
    for (const auto& name : names)
        snmp_add_null_var(pdu.get(), name.data(), name.size());
    return pdu;
}

std::string open_error(netsnmp_session& settings)
{
    int system_error = 0;
    int snmp_error_number = 0;
    char* text = nullptr;
    snmp_error(&settings, &system_error, &snmp_error_number, &text);
    return take_error_text(text);
}

// The result of an exchange that ended with status (STAT_*) and response.
GetResult read_answer(void* session, int status, const netsnmp_pdu* response, std::string error = {})
{
    GetResult result;
    if (status != STAT_SUCCESS || !response) {
        if (status == STAT_TIMEOUT) {
            result.error = "no answer (time-out)";
        } else if (!error.empty()) {
            result.error = std::move(error);
        } else {
            int system_error = 0;
            int snmp_error_number = 0;
            char* text = nullptr;
            snmp_sess_error(session, &system_error, &snmp_error_number, &text);
            result.error = take_error_text(text);
        }
        return result;
    }
    if (response->errstat != SNMP_ERR_NOERROR) {
        result.error = "agent error status " + std::to_string(response->errstat) + " ("
                       + snmp_errstring(static_cast<int>(response->errstat)) + ") at index "
                       + std::to_string(response->errindex);
        return result;
    }
    for (const netsnmp_variable_list* variable = response->variables; variable;
         variable = variable->next_variable)
        result.varbinds.push_back({oid_to_text(variable->name, variable->name_length), varbind_number(*variable)});
    result.ok = true;
    return result;
}

// What the library hands back for one request sent asynchronously.
struct Exchange {
    bool done = false;
    int status = STAT_ERROR;
    std::string error;
    PduPtr response;
};

int on_answer(int operation, netsnmp_session*, int, netsnmp_pdu* pdu, void* magic)
{
    auto& exchange = *static_cast<Exchange*>(magic);
    exchange.done = true;
    if (operation == NETSNMP_CALLBACK_OP_TIMED_OUT) {
        exchange.status = STAT_TIMEOUT;
    } else if (operation != NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE || !pdu) {
        exchange.error = "the request could not be sent";
    } else if (pdu->command == SNMP_MSG_REPORT) {
        // A USM refusal (unknown user, wrong digest, decryption error...).
        exchange.error = snmp_api_errstring(snmpv3_get_report_type(pdu));
    } else {
        exchange.status = STAT_SUCCESS;
        exchange.response.reset(snmp_clone_pdu(pdu));
    }
    return 1;
}

struct LargeFdSet {
    netsnmp_large_fd_set set;
    LargeFdSet() { netsnmp_large_fd_set_init(&set, FD_SETSIZE); }
    ~LargeFdSet() { netsnmp_large_fd_set_cleanup(&set); }
    LargeFdSet(const LargeFdSet&) = delete;
    LargeFdSet& operator=(const LargeFdSet&) = delete;
};

// One v3 GET. The engine is discovered without the library, and the library
// lock is taken only around what touches its shared USM state (opening the
// session, which caches the user, sending, reading and resending, closing),
// never while waiting for the agent: a silent card delays nobody else.
GetResult get_v3(const std::string& peer, netsnmp_session& settings, const std::string& user, PduPtr pdu)
{
    const DiscoveryResult discovery = discover_engine(peer);
    if (!discovery.engine)
        return GetResult{false, discovery.error, {}};
    const EngineInfo& engine = *discovery.engine;
    std::string engine_id = engine.engine_id;
    settings.securityEngineID = reinterpret_cast<u_char*>(engine_id.data());
    settings.securityEngineIDLen = engine_id.size();
    settings.contextEngineID = reinterpret_cast<u_char*>(engine_id.data());
    settings.contextEngineIDLen = engine_id.size();
    settings.flags |= SNMP_FLAGS_DONT_PROBE;

    const UserTurn turn(engine_id + '\0' + user);
    // Declared before the session, so that it runs after the session closed.
    struct UserForgetter {
        const std::string& engine_id;
        const std::string& name;
        ~UserForgetter()
        {
            std::lock_guard lock(library_mutex());
            forget_cached_user(engine_id, name);
        }
    } forget_user{engine_id, user};

    Exchange exchange;
    SessionHandle session;
    {
        std::lock_guard lock(library_mutex());
        forget_cached_user(engine_id, user);
        session.reset(snmp_sess_open(&settings));
        if (!session)
            return GetResult{false, open_error(settings), {}};
        // As the library's own probe does: the agent's clock, unauthenticated.
        set_enginetime(reinterpret_cast<const u_char*>(engine_id.data()), static_cast<u_int>(engine_id.size()),
                       engine.boots, engine.time, FALSE);
        if (snmp_sess_async_send(session.get(), pdu.get(), on_answer, &exchange) == 0)
            return read_answer(session.get(), STAT_ERROR, nullptr);
        pdu.release(); // the library owns it once sent
    }
    while (!exchange.done) {
        LargeFdSet readable;
        int count = 0;
        int block = 1;
        timeval timeout{};
        {
            std::lock_guard lock(library_mutex());
            snmp_sess_select_info2(session.get(), &count, &readable.set, &timeout, &block);
        }
        if (block) // nothing outstanding, yet no answer: should not happen
            return GetResult{false, "the request was lost", {}};
        // Winsock's select sets no errno: cleared first, a stale EINTR cannot
        // make a failing wait spin.
        errno = 0;
        const int ready = netsnmp_large_fd_set_select(count, &readable.set, nullptr, nullptr, &timeout);
        if (ready < 0 && errno != EINTR)
            return GetResult{false, std::string("waiting for the agent failed")
                                        + (errno ? std::string(": ") + std::strerror(errno) : std::string()), {}};
        std::lock_guard lock(library_mutex());
        if (ready > 0)
            snmp_sess_read2(session.get(), &readable.set);
        else if (ready == 0)
            snmp_sess_timeout(session.get());
    }
    std::lock_guard lock(library_mutex());
    return read_answer(session.get(), exchange.status, exchange.response.get(), exchange.error);
}

} // namespace

void set_state_directory(std::function<std::filesystem::path()> locate)
{
    std::lock_guard lock(state_directory_mutex);
    state_directory = std::move(locate);
}

void initialise_library()
{
    static std::once_flag once;
    std::call_once(once, [] {
        std::lock_guard lock(library_mutex());
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
        // No MIB directory: the driver speaks numeric identifiers only, and
        // loading the system's MIB modules would cost time and memory. An
        // empty module list (the "mibs" directive, given here rather than
        // through the MIBS environment variable, which other threads may read)
        // keeps it from looking for its default modules. The list separator
        // is the system's (";" on Windows): with another one, the library
        // looks for a module of that name and complains on every start.
        netsnmp_set_mib_directory("");
        std::string no_modules = std::string("mibs ") + ENV_SEPARATOR;
        netsnmp_config_remember(no_modules.data());
        try {
            // Never /var/lib/snmp, should the library ever want to write.
            if (const auto locate = state_directory_locator()) {
                const std::string dir = locate().string();
                set_persistent_directory(dir.c_str());
            }
        } catch (const std::exception&) {
        }
        // Library messages go to standard error, never to standard output.
        snmp_disable_log();
        snmp_enable_calllog();
        snmp_register_callback(SNMP_CALLBACK_LIBRARY, SNMP_CALLBACK_LOGGING, log_to_stderr, nullptr);
        // Starts Winsock for the library's sockets on Windows (nothing elsewhere).
        SOCK_STARTUP;
        init_snmp("tessivar");
    });
}

void check_security(const Security& security)
{
    if (security.version != Version::V3)
        return;
    if (security.priv == PrivProtocol::TripleDES)
        throw UnusableSettings("privacy protocol 3DES is not available in this SNMP library "
                               "(use DES, AES-128, AES-192 or AES-256)");
    if (security.priv != PrivProtocol::None && security.auth == AuthProtocol::None)
        throw UnusableSettings("SNMPv3 privacy needs an authentication protocol");
    const auto check_length = [](const std::optional<std::string>& key, const char* which) {
        if (key.value_or("").size() < USM_LENGTH_P_MIN)
            throw UnusableSettings(std::string("the SNMPv3 ") + which + " key must be at least "
                                   + std::to_string(USM_LENGTH_P_MIN) + " characters long");
    };
    if (security.auth != AuthProtocol::None)
        check_length(security.auth_key, "authentication");
    if (security.priv != PrivProtocol::None)
        check_length(security.priv_key, "privacy");
}

// peer_address and parse_oid live in snmp_oid.cpp, which needs no net-snmp.
static_assert(MAX_OID_LEN == max_oid_arcs, "net-snmp's longest object identifier");

std::optional<double> varbind_number(const variable_list& variable)
{
    switch (variable.type) {
    case ASN_INTEGER:
        if (!variable.val.integer || variable.val_len < sizeof(long))
            return std::nullopt;
        return static_cast<double>(*variable.val.integer);
    case ASN_COUNTER:
    case ASN_GAUGE: // also Unsigned32
    case ASN_TIMETICKS:
    case ASN_UINTEGER:
        if (!variable.val.integer || variable.val_len < sizeof(long))
            return std::nullopt;
        return static_cast<double>(static_cast<unsigned long>(*variable.val.integer) & 0xffffffffUL);
    case ASN_COUNTER64:
        if (!variable.val.counter64 || variable.val_len < sizeof(counter64))
            return std::nullopt;
        return static_cast<double>((static_cast<std::uint64_t>(variable.val.counter64->high & 0xffffffffUL) << 32)
                                   | (variable.val.counter64->low & 0xffffffffUL));
    default:
        return std::nullopt;
    }
}

GetResult get(const std::string& peer, const Security& security, const std::vector<std::string>& oids)
{
    initialise_library();
    check_security(security);

    std::vector<std::vector<oid>> names;
    for (const auto& text : oids) {
        const auto arcs = parse_oid(text);
        if (!arcs)
            throw std::invalid_argument("\"" + text + "\" is not a numeric object identifier");
        names.emplace_back(arcs->begin(), arcs->end());
    }
    GetResult result;
    if (names.empty()) {
        result.error = "no object identifiers to ask for";
        return result;
    }

    netsnmp_session settings;
    snmp_sess_init(&settings); // library default time-out and retries
    // The derived keys do not outlive this call on the stack.
    struct KeyWiper {
        netsnmp_session& settings;
        ~KeyWiper()
        {
            secure_zero(settings.securityAuthKey, sizeof settings.securityAuthKey);
            secure_zero(settings.securityPrivKey, sizeof settings.securityPrivKey);
        }
    } wipe_keys{settings};
    std::string peer_name = peer;
    std::string community = security.community;
    std::string user = security.user;
    settings.peername = peer_name.data();
    switch (security.version) {
    case Version::V1:
    case Version::V2c:
        settings.version = security.version == Version::V1 ? SNMP_VERSION_1 : SNMP_VERSION_2c;
        settings.community = reinterpret_cast<u_char*>(community.data());
        settings.community_len = community.size();
        break;
    case Version::V3: {
        settings.version = SNMP_VERSION_3;
        settings.securityName = user.data();
        settings.securityNameLen = user.size();
        settings.securityModel = USM_SEC_MODEL_NUMBER;
        settings.securityLevel = SNMP_SEC_LEVEL_NOAUTH;
        if (security.auth != AuthProtocol::None) {
            const ProtocolOid auth = auth_oid(security.auth);
            settings.securityLevel = SNMP_SEC_LEVEL_AUTHNOPRIV;
            settings.securityAuthProto = const_cast<oid*>(auth.arcs);
            settings.securityAuthProtoLen = auth.length;
            settings.securityAuthKeyLen = derive_key(security.auth, *security.auth_key, settings.securityAuthKey,
                                                     sizeof settings.securityAuthKey);
        }
        if (security.priv != PrivProtocol::None) {
            const ProtocolOid priv = *priv_oid(security.priv);
            settings.securityLevel = SNMP_SEC_LEVEL_AUTHPRIV;
            settings.securityPrivProto = const_cast<oid*>(priv.arcs);
            settings.securityPrivProtoLen = priv.length;
            settings.securityPrivKeyLen = derive_key(security.auth, *security.priv_key, settings.securityPrivKey,
                                                     sizeof settings.securityPrivKey);
        }
        break;
    }
    }

    if (security.version == Version::V3)
        return get_v3(peer, settings, user, request(names));

    SessionHandle session;
    {
        std::lock_guard lock(library_mutex());
        session.reset(snmp_sess_open(&settings));
    }
    if (!session) {
        result.error = open_error(settings);
        return result;
    }

    netsnmp_pdu* raw_response = nullptr;
    // The library frees the request, whether it is sent or not.
    const int status = snmp_sess_synch_response(session.get(), request(names).release(), &raw_response);
    const PduPtr response(raw_response);
    return read_answer(session.get(), status, response.get());
}

} // namespace tessivar::snmp
