/*
 * Speaks Modbus ASCII over a raw termios serial port. open sets speed, character size, parity and
 * stop bits from the settings and flushes stale bytes. transact opens on demand, frames the
 * request, drops unread input, writes the frame and reads one answer frame, each within the
 * response time-out. A connection error closes the port so the next transact reopens it; any other
 * error makes the next request wait a quiet interval first.
 */
#include "drivers/modbus_ascii_client.h"

#include <cerrno>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "utils/time_text.h"

namespace tessivar {
namespace {

// Between two characters of one frame the line may rest this long.
constexpr double kInterCharacterTimeout = 1.0;
// This pause lets late bytes of a failed exchange arrive before the input flush in transact
// discards them.
constexpr std::chrono::milliseconds kQuietAfterTimeout{200};
// ":" + 2 × (unit + 253-byte PDU + LRC) + CRLF
constexpr std::size_t kMaxFrameLength = 1 + 2 * 255 + 2;

// Any rate not listed makes open fail, and is_supported_baudrate reports the same set. The rates
// above 921600 are offered only where the platform defines B500000.
std::optional<speed_t> speed_of(int baudrate)
{
    switch (baudrate) {
    case 110: return B110;
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 921600: return B921600;
#ifdef B500000
    case 500000: return B500000;
    case 576000: return B576000;
    case 1000000: return B1000000;
    case 1152000: return B1152000;
    case 1500000: return B1500000;
    case 2000000: return B2000000;
    case 2500000: return B2500000;
    case 3000000: return B3000000;
    case 3500000: return B3500000;
    case 4000000: return B4000000;
#endif
    default: return std::nullopt;
    }
}

} // namespace

bool is_supported_baudrate(int baudrate)
{
    return speed_of(baudrate).has_value();
}

namespace {

// Any other size falls back to 8 data bits.
tcflag_t size_flag(int bytesize)
{
    switch (bytesize) {
    case 5: return CS5;
    case 6: return CS6;
    case 7: return CS7;
    default: return CS8;
    }
}

// Waits until fd is ready for events or the deadline passes; false on time-out.
bool wait_ready(int fd, short events, double deadline)
{
    for (;;) {
        // The time left is recomputed on every pass, so retries after EINTR never extend the
        // deadline.
        const double left = deadline - monotonic_seconds();
        if (left <= 0)
            return false;
        pollfd p{fd, events, 0};
        // The extra millisecond keeps a sub-millisecond remainder from becoming a zero timeout,
        // which would return at once and spin.
        const int rc = ::poll(&p, 1, static_cast<int>(left * 1000) + 1);
        if (rc > 0) {
            if (p.revents & (POLLERR | POLLNVAL))
                throw ModbusError(ModbusError::Kind::Connection, "serial port error");
            return true;
        }
        if (rc < 0 && errno != EINTR)
            throw ModbusError(ModbusError::Kind::Connection, std::strerror(errno));
    }
}

} // namespace

ModbusAsciiClient::ModbusAsciiClient(SerialSettings settings) : settings_(std::move(settings)) {}

ModbusAsciiClient::~ModbusAsciiClient()
{
    close();
}

bool ModbusAsciiClient::open()
{
    // A port that is already open is reused as it is; the settings apply only when it is opened.
    if (fd_.get() >= 0)
        return true;
    const auto speed = speed_of(settings_.baudrate);
    if (!speed)
        return false;
    // O_NONBLOCK makes reads and writes return at once, and waiting is left to poll.
    // FileDescriptor closes the port on each early return before it is moved into fd_.
    FileDescriptor port(::open(settings_.port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    const int fd = port.get();
    if (fd < 0)
        return false;
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0)
        return false;
    ::cfmakeraw(&tio);
    ::cfsetispeed(&tio, *speed);
    ::cfsetospeed(&tio, *speed);
    // The size, parity, stop-bit and hardware flow bits are cleared so that only the settings
    // decide them. CLOCAL ignores the modem lines and CREAD enables the receiver.
    tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    tio.c_cflag |= size_flag(settings_.bytesize) | CLOCAL | CREAD;
    // Any parity other than 'E' or 'O' leaves parity off.
    if (settings_.parity == 'E')
        tio.c_cflag |= PARENB;
    else if (settings_.parity == 'O')
        tio.c_cflag |= PARENB | PARODD;
    // A stop-bit value of 2 selects two stop bits; 1 or less selects one.
    if (settings_.stopbits > 1)
        tio.c_cflag |= CSTOPB;
    // With VMIN and VTIME at 0, read returns whatever is buffered without waiting.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (::tcsetattr(fd, TCSANOW, &tio) != 0)
        return false;
    ::tcflush(fd, TCIOFLUSH); // leftovers from before we opened it
    fd_ = std::move(port);
    // A freshly opened port needs no quiet pause.
    quiet_needed_ = false;
    return true;
}

void ModbusAsciiClient::close()
{
    fd_.reset();
}

ModbusAnswer ModbusAsciiClient::transact(const ModbusRequest& request)
{
    if (!open())
        throw ModbusError(ModbusError::Kind::Connection, "cannot open " + settings_.port);
    const std::string frame = frame_ascii(request.unit, encode_request_pdu(request));
    if (quiet_needed_)
        std::this_thread::sleep_for(kQuietAfterTimeout);
    quiet_needed_ = false;
    ::tcflush(fd_.get(), TCIFLUSH);
    try {
        write_all(frame);
        return decode_ascii_answer(request, read_frame());
    } catch (const ModbusError& e) {
        // Connection errors close the port so the next transact reopens it. Time-outs and garbled
        // answers keep the port open but ask for the quiet pause. Every error is rethrown.
        if (e.kind() == ModbusError::Kind::Connection)
            close();
        else
            quiet_needed_ = true;
        throw;
    }
}

void ModbusAsciiClient::write_all(const std::string& frame)
{
    // The whole frame shares a single deadline, however many partial writes it takes.
    const double deadline = monotonic_seconds() + MODBUS_RESPONSE_TIMEOUT.count() / 1000.0;
    std::size_t sent = 0;
    while (sent < frame.size()) {
        const ssize_t n = ::write(fd_.get(), frame.data() + sent, frame.size() - sent);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        // EAGAIN means the output buffer is full; that case, and a write of 0 bytes, wait for
        // POLLOUT.
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            throw ModbusError(ModbusError::Kind::Connection, std::strerror(errno));
        if (!wait_ready(fd_.get(), POLLOUT, deadline))
            throw ModbusError(ModbusError::Kind::Timeout, "serial port does not take the request");
    }
}

// Reads from the first ":" to CRLF. Bytes before the ":" are noise and dropped.
std::string ModbusAsciiClient::read_frame()
{
    std::string frame;
    // The first byte must arrive within the response time-out.
    double deadline = monotonic_seconds() + MODBUS_RESPONSE_TIMEOUT.count() / 1000.0;
    for (;;) {
        if (!wait_ready(fd_.get(), POLLIN, deadline))
            throw ModbusError(ModbusError::Kind::Timeout, frame.empty() ? "no answer" : "answer cut short");
        char buffer[256];
        const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
        // A read may still find nothing after poll reported the port ready; the loop then waits
        // again.
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n <= 0)
            throw ModbusError(ModbusError::Kind::Connection, n == 0 ? "serial port closed" : std::strerror(errno));
        for (ssize_t i = 0; i < n; ++i) {
            const char c = buffer[i];
            if (frame.empty() && c != ':')
                continue;
            // Every ':' restarts the frame, so only the last frame started before CRLF is
            // returned.
            if (c == ':')
                frame.clear(); // a new frame starts; whatever came before was a broken one
            frame += c;
            if (frame.size() >= 2 && frame.ends_with("\r\n"))
                return frame;
            // kMaxFrameLength is 1 + 510 + 2 = 513 characters; anything longer cannot be a valid
            // frame.
            if (frame.size() > kMaxFrameLength)
                throw ModbusError(ModbusError::Kind::Garbled, "garbled answer: ASCII frame too long");
        }
        // Once a frame has started, each read resets the deadline to one second from now. Noise
        // before a ':' never extends it.
        if (!frame.empty())
            deadline = monotonic_seconds() + kInterCharacterTimeout;
    }
}

} // namespace tessivar
