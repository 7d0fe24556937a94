#include "drivers/modbus_ascii_client.h"

#include <fcntl.h>
#include <io.h>
#include <thread>

#include <windows.h>

#include "utils/time_text.h"
#include "utils/wide_text_win.h"

// The Windows side of Modbus ASCII: the COM port through the Win32 serial
// calls. The port's handle is kept as a C runtime descriptor, so that the
// client owns it the same way on every system.

namespace tessivar {
namespace {

// Between two characters of one frame the line may rest this long.
constexpr double kInterCharacterTimeout = 1.0;
constexpr std::chrono::milliseconds kQuietAfterTimeout{200};
// ":" + 2 × (unit + 253-byte PDU + LRC) + CRLF
constexpr std::size_t kMaxFrameLength = 1 + 2 * 255 + 2;
// One read waits at most this long for its first byte.
constexpr DWORD kReadSliceMs = 100;

HANDLE handle_of(const FileDescriptor& fd)
{
    return reinterpret_cast<HANDLE>(_get_osfhandle(fd.get()));
}

std::string last_error_text()
{
    return "serial port error " + std::to_string(GetLastError());
}

// "COM3" and "\\.\COM12" both name a port; ports above COM9 need the second form.
std::wstring device_name(const std::string& port)
{
    const std::wstring wide = to_wide(port);
    return wide.rfind(L"\\\\.\\", 0) == 0 ? wide : L"\\\\.\\" + wide;
}

} // namespace

bool is_supported_baudrate(int baudrate)
{
    switch (baudrate) {
    case 110: case 300: case 600: case 1200: case 2400: case 4800: case 9600: case 19200: case 38400:
    case 57600: case 115200: case 230400: case 460800: case 921600:
        return true;
    default:
        return false;
    }
}

ModbusAsciiClient::ModbusAsciiClient(SerialSettings settings) : settings_(std::move(settings)) {}

ModbusAsciiClient::~ModbusAsciiClient()
{
    close();
}

bool ModbusAsciiClient::open()
{
    if (fd_.get() >= 0)
        return true;
    if (!is_supported_baudrate(settings_.baudrate))
        return false;
    HANDLE port = CreateFileW(device_name(settings_.port).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (port == INVALID_HANDLE_VALUE)
        return false;
    FileDescriptor owned(_open_osfhandle(reinterpret_cast<intptr_t>(port), _O_BINARY));
    if (owned.get() < 0) {
        CloseHandle(port);
        return false;
    }
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(port, &dcb))
        return false;
    dcb.BaudRate = static_cast<DWORD>(settings_.baudrate);
    dcb.ByteSize = static_cast<BYTE>(settings_.bytesize >= 5 && settings_.bytesize <= 8 ? settings_.bytesize : 8);
    dcb.Parity = settings_.parity == 'E' ? EVENPARITY : settings_.parity == 'O' ? ODDPARITY : NOPARITY;
    dcb.fParity = dcb.Parity != NOPARITY;
    dcb.StopBits = settings_.stopbits > 1.75 ? TWOSTOPBITS : settings_.stopbits > 1.25 ? ONE5STOPBITS : ONESTOPBIT;
    // Raw bytes, no flow control, no character replaced or dropped.
    dcb.fBinary = TRUE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fAbortOnError = FALSE;
    if (!SetCommState(port, &dcb))
        return false;
    // A read returns at once with what is there, or after a short wait for the
    // first byte; a write gives up after the response time-out.
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
    timeouts.ReadTotalTimeoutConstant = kReadSliceMs;
    timeouts.WriteTotalTimeoutConstant = static_cast<DWORD>(MODBUS_RESPONSE_TIMEOUT.count());
    if (!SetCommTimeouts(port, &timeouts))
        return false;
    PurgeComm(port, PURGE_RXCLEAR | PURGE_TXCLEAR); // leftovers from before we opened it
    fd_ = std::move(owned);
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
    PurgeComm(handle_of(fd_), PURGE_RXCLEAR);
    try {
        write_all(frame);
        return decode_ascii_answer(request, read_frame());
    } catch (const ModbusError& e) {
        if (e.kind() == ModbusError::Kind::Connection)
            close();
        else
            quiet_needed_ = true;
        throw;
    }
}

void ModbusAsciiClient::write_all(const std::string& frame)
{
    DWORD written = 0;
    if (!WriteFile(handle_of(fd_), frame.data(), static_cast<DWORD>(frame.size()), &written, nullptr))
        throw ModbusError(ModbusError::Kind::Connection, last_error_text());
    if (written < frame.size())
        throw ModbusError(ModbusError::Kind::Timeout, "serial port does not take the request");
}

// Reads from the first ":" to CRLF. Bytes before the ":" are noise and dropped.
std::string ModbusAsciiClient::read_frame()
{
    std::string frame;
    double deadline = monotonic_seconds() + MODBUS_RESPONSE_TIMEOUT.count() / 1000.0;
    for (;;) {
        if (monotonic_seconds() >= deadline)
            throw ModbusError(ModbusError::Kind::Timeout, frame.empty() ? "no answer" : "answer cut short");
        char buffer[256];
        DWORD n = 0;
        if (!ReadFile(handle_of(fd_), buffer, sizeof buffer, &n, nullptr))
            throw ModbusError(ModbusError::Kind::Connection, last_error_text());
        for (DWORD i = 0; i < n; ++i) {
            const char c = buffer[i];
            if (frame.empty() && c != ':')
                continue;
            if (c == ':')
                frame.clear(); // a new frame starts; whatever came before was a broken one
            frame += c;
            if (frame.size() >= 2 && frame.ends_with("\r\n"))
                return frame;
            if (frame.size() > kMaxFrameLength)
                throw ModbusError(ModbusError::Kind::Garbled, "garbled answer: ASCII frame too long");
        }
        if (n > 0 && !frame.empty())
            deadline = monotonic_seconds() + kInterCharacterTimeout;
    }
}

} // namespace tessivar
