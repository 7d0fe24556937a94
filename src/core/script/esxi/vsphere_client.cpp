/*
 * Turns the host and port into the /sdk endpoint, then keeps one prepared libcurl handle that
 * posts SOAP bodies built by the vsphere_soap functions and hands each answer text to the matching
 * parse function. Every public call goes through call(), which resets the answer buffer and error
 * text, posts the body, and sorts the HTTP status into an answer or an Error. A 500 that carries a
 * fault is passed on, so the parse function raises it as a Fault. retrieve_service_content caches
 * the service content in content_, and every other call reads its manager references from it, so
 * that call has to come first.
 */
#include "script/esxi/vsphere_client.h"

#include <curl/curl.h>

#include "utils/curl_handles.h"

namespace tessivar::vsphere {
namespace {

// The calls used here all exist in every API version from 5.5 on; hosts answer
// older clients in their own version.
constexpr const char* kSoapAction = "SOAPAction: urn:vim25/6.5";

// An answer larger than this is no answer to our calls.
constexpr std::size_t kMaxAnswerBytes = 32u << 20;

// https://HOST:PORT/sdk, built by libcurl's URL parser so that a host text can
// only ever be a host name or address, never a path, a user or another scheme.
std::string sdk_url(const std::string& host, int port)
{
    // An empty host is refused before libcurl sees any of it.
    if (host.empty())
        throw Error("no ESXi host given");
    // Port 0, negative ports and anything above the 16-bit range are refused.
    if (port <= 0 || port > 65535)
        throw Error("invalid port " + std::to_string(port));
    CurlUrlHandle url(curl_url());
    if (!url)
        throw Error("out of memory");
    // An IPv6 address goes into brackets.
    const std::string host_part =
        host.find(':') != std::string::npos && host.front() != '[' ? "[" + host + "]" : host;
    // Each part is set on its own and any part libcurl refuses ends in the same host-name error; a
    // colon always sends the host down the bracketed IPv6 form, so "esx:443" becomes "[esx:443]"
    // and stands or falls on the parser's address check.
    if (curl_url_set(url.get(), CURLUPART_SCHEME, "https", 0) != CURLUE_OK
        || curl_url_set(url.get(), CURLUPART_HOST, host_part.c_str(), 0) != CURLUE_OK
        || curl_url_set(url.get(), CURLUPART_PORT, std::to_string(port).c_str(), 0) != CURLUE_OK
        || curl_url_set(url.get(), CURLUPART_PATH, "/sdk", 0) != CURLUE_OK)
        throw Error("invalid ESXi host name: " + host);
    char* text = nullptr;
    if (curl_url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK || !text)
        throw Error("invalid ESXi host name: " + host);
    // CurlText frees the libcurl-allocated text only after the returned std::string has been built
    // from it.
    const CurlText owned(text);
    return text;
}

// libcurl write callback: each chunk of size*count bytes is appended to the std::string given as
// CURLOPT_WRITEDATA.
std::size_t collect_answer(char* data, std::size_t size, std::size_t count, void* target)
{
    auto& answer = *static_cast<std::string*>(target);
    const std::size_t bytes = size * count;
    // The cap counts the bytes already collected, so with 32 << 20 (32 MiB) the transfer stops as
    // soon as the next chunk would pass it.
    if (answer.size() + bytes > kMaxAnswerBytes)
        return 0; // makes libcurl end the transfer with an error
    answer.append(data, bytes);
    return bytes;
}

} // namespace

// Keeps all libcurl state out of the header; the header list must live as long as the handle uses
// it, and error is the CURL_ERROR_SIZE buffer libcurl writes its message into.
struct Client::Handle {
    CurlHandle curl;
    CurlSlistHandle headers;
    std::string url;
    std::string answer;
    char error[CURL_ERROR_SIZE] = {};
};

Client::Client(ClientOptions options) : handle_(std::make_unique<Handle>())
{
    ensure_curl_initialised();
    handle_->url = sdk_url(options.host, options.port);
    handle_->curl.reset(curl_easy_init());
    if (!handle_->curl)
        throw Error("cannot create an HTTP handle");

    // Appending to a list keeps its head, so the first node owns them all.
    handle_->headers.reset(curl_slist_append(nullptr, "Content-Type: text/xml; charset=utf-8"));
    // curl_slist_append returns null on failure; if the second append fails, the first node still
    // belongs to headers and is freed with it.
    if (!handle_->headers || !curl_slist_append(handle_->headers.get(), kSoapAction))
        throw Error("out of memory");

    CURL* curl = handle_->curl.get();
    curl_easy_setopt(curl, CURLOPT_URL, handle_->url.c_str());
    // Only https is allowed and redirects are not followed, so every request goes to the URL built
    // above.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    // 2 requires the certificate name to match the host, on top of peer verification against the
    // system store or ca_file.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options.ca_file.empty())
        curl_easy_setopt(curl, CURLOPT_CAINFO, options.ca_file.string().c_str());
    curl_easy_setopt(curl, CURLOPT_COOKIEFILE, ""); // cookie engine on: the session cookie goes back as received
    // Keeps libcurl from using signals for its timeouts.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    // The whole-call timeout includes connecting; both are cut to long milliseconds as libcurl
    // expects.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options.request_timeout.count()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, handle_->headers.get());
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_answer);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &handle_->answer);
    // libcurl fills this buffer only on failure; call() clears its first byte before each transfer
    // so a stale message is never reported.
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, handle_->error);
}

Client::~Client() = default;

// Sends body on the one handle and returns the raw answer; callers pass it to the parse function
// for their method, which throws the fault a 500 carries.
std::string Client::call(const std::string& body)
{
    CURL* curl = handle_->curl.get();
    handle_->answer.clear();
    handle_->error[0] = '\0';
    // libcurl does not copy POSTFIELDS, so body has to stay alive through the perform; it does,
    // being held by the caller for this whole call.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    const CURLcode code = curl_easy_perform(curl);
    // The body may hold the password: libcurl must not keep a pointer to it.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    if (code != CURLE_OK) {
        // libcurl's own message is preferred since it names the host or certificate problem;
        // curl_easy_strerror is the fallback.
        const std::string detail = handle_->error[0] ? handle_->error : curl_easy_strerror(code);
        throw Error(detail);
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // Faults come as 500 with a SOAP fault in the body; anything else but 200 is no SOAP answer.
    if (status != 200 && status != 500)
        throw Error("HTTP status " + std::to_string(status));
    // A 500 whose body holds a readable fault is returned as an answer, so the caller's parser
    // throws that Fault with its type; a 500 without one becomes a plain Error.
    if (status == 500 && !parse_fault(handle_->answer))
        throw Error("HTTP status 500");
    // Moving out leaves answer in an unspecified state; the next call clears it before use.
    return std::move(handle_->answer);
}

const ServiceContent& Client::retrieve_service_content()
{
    // Replaces any earlier content, so a repeated call refreshes the cached manager references.
    content_ = parse_service_content(call(retrieve_service_content_request()));
    return *content_;
}

const ServiceContent& Client::content() const
{
    // Each method below goes through this check, so none of them sends anything before
    // retrieve_service_content has succeeded.
    if (!content_)
        throw Error("not connected");
    return *content_;
}

void Client::login(std::string_view user_name, std::string_view password)
{
    // Only checks that a LoginResponse came back; a rejected log-in arrives as a Fault from the
    // parser.
    parse_empty_result(call(login_request(content().session_manager, user_name, password)), "Login");
}

void Client::logout()
{
    parse_empty_result(call(logout_request(content().session_manager)), "Logout");
}

ManagedObjectRef Client::create_container_view(const ManagedObjectRef& container, std::string_view type,
                                               bool recursive)
{
    return parse_returned_ref(
        call(create_container_view_request(content().view_manager, container, type, recursive)),
        "CreateContainerView");
}

std::vector<ObjectContent> Client::retrieve_view_properties(const ManagedObjectRef& view, std::string_view type,
                                                            const std::vector<std::string>& paths)
{
    const ManagedObjectRef& collector = content().property_collector;
    RetrieveResult page = parse_retrieve_result(
        call(retrieve_properties_ex_request(collector, view, type, paths)), "RetrievePropertiesEx");
    std::vector<ObjectContent> objects = std::move(page.objects);
    // Each continuation uses the newest page's token; a page without a token ends the loop, and an
    // empty first answer yields no objects without any further call.
    while (!page.token.empty()) {
        page = parse_retrieve_result(call(continue_retrieve_properties_ex_request(collector, page.token)),
                                     "ContinueRetrievePropertiesEx");
        for (auto& object : page.objects)
            objects.push_back(std::move(object));
    }
    return objects;
}

void Client::shutdown_guest(const ManagedObjectRef& vm)
{
    parse_empty_result(call(virtual_machine_request("ShutdownGuest", vm)), "ShutdownGuest");
}

ManagedObjectRef Client::suspend_vm(const ManagedObjectRef& vm)
{
    // The *_Task calls return the reference of a task object, not of the machine.
    return parse_returned_ref(call(virtual_machine_request("SuspendVM_Task", vm)), "SuspendVM_Task");
}

ManagedObjectRef Client::power_off_vm(const ManagedObjectRef& vm)
{
    return parse_returned_ref(call(virtual_machine_request("PowerOffVM_Task", vm)), "PowerOffVM_Task");
}

ManagedObjectRef Client::shutdown_host(const ManagedObjectRef& host, bool force)
{
    return parse_returned_ref(call(shutdown_host_request(host, force)), "ShutdownHost_Task");
}

} // namespace tessivar::vsphere
