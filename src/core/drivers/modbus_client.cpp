#include "drivers/modbus_client.h"

#include <cerrno>
#include <thread>

#include <modbus.h>

#include "drivers/modbus_ascii_client.h"

namespace tessivar {
namespace {

struct ModbusContextDeleter {
    void operator()(modbus_t* ctx) const
    {
        modbus_close(ctx);
        modbus_free(ctx);
    }
};
using ModbusContext = std::unique_ptr<modbus_t, ModbusContextDeleter>;

// On a shared line a unit that answers after its time-out could have its late
// answer taken for the next unit's: after a time-out the line is left quiet for
// a moment and flushed before anybody talks again.
constexpr std::chrono::milliseconds kQuietAfterTimeout{200};

// libmodbus sends our PDUs as raw requests; its transaction id for those is 0.
constexpr std::uint16_t kRawTransactionId = 0;

ModbusError error_from_errno(int error)
{
    if (error == ETIMEDOUT)
        return ModbusError(ModbusError::Kind::Timeout, modbus_strerror(error));
    if (error >= MODBUS_ENOBASE)
        return ModbusError(ModbusError::Kind::Garbled, modbus_strerror(error));
    return ModbusError(ModbusError::Kind::Connection, modbus_strerror(error));
}

// TCP and RTU through libmodbus. Never set up with MODBUS_ERROR_RECOVERY_LINK:
// with the server gone a call could then block for good.
class LibmodbusClient final : public ModbusClient {
public:
    LibmodbusClient(ModbusContext ctx, bool serial) : ctx_(std::move(ctx)), serial_(serial)
    {
        modbus_set_response_timeout(ctx_.get(), static_cast<std::uint32_t>(MODBUS_RESPONSE_TIMEOUT.count() / 1000),
                                    static_cast<std::uint32_t>(MODBUS_RESPONSE_TIMEOUT.count() % 1000) * 1000);
        modbus_set_error_recovery(ctx_.get(), MODBUS_ERROR_RECOVERY_NONE);
    }

    ~LibmodbusClient() override { close(); }

    bool open() override
    {
        if (open_)
            return true;
        if (modbus_connect(ctx_.get()) != 0)
            return false;
        if (serial_)
            modbus_flush(ctx_.get()); // a port can hold bytes left over from before
        open_ = true;
        return true;
    }

    void close() override
    {
        if (!open_)
            return;
        modbus_close(ctx_.get());
        open_ = false;
    }

    bool is_open() const override { return open_; }

    ModbusAnswer transact(const ModbusRequest& request) override
    {
        if (!open())
            throw ModbusError(ModbusError::Kind::Connection, "cannot connect");
        Bytes raw{request.unit};
        const Bytes pdu = encode_request_pdu(request);
        raw.insert(raw.end(), pdu.begin(), pdu.end());
        if (serial_) {
            // RTU matches answers against this address. Over TCP the unit
            // travels in the raw request and nothing checks it against the
            // library's own, which refuses 248-254 there.
            if (modbus_set_slave(ctx_.get(), request.unit) != 0)
                throw std::invalid_argument("unit address " + std::to_string(request.unit) + " not usable here");
            if (quiet_needed_)
                std::this_thread::sleep_for(kQuietAfterTimeout);
            quiet_needed_ = false;
            modbus_flush(ctx_.get());
        }
        try {
            if (modbus_send_raw_request(ctx_.get(), raw.data(), static_cast<int>(raw.size())) < 0)
                throw error_from_errno(errno);
            std::uint8_t answer[MODBUS_MAX_ADU_LENGTH];
            const int length = modbus_receive_confirmation(ctx_.get(), answer);
            if (length < 0)
                throw error_from_errno(errno);
            const ByteView adu(answer, static_cast<std::size_t>(length));
            return serial_ ? decode_rtu_answer(request, adu) : decode_tcp_answer(request, kRawTransactionId, adu);
        } catch (const ModbusError&) {
            recover();
            throw;
        }
    }

private:
    // After a failed exchange a TCP connection may still carry the late answer,
    // and would hand it to the next request: start over on a new connection.
    void recover()
    {
        if (serial_)
            quiet_needed_ = true;
        else
            close();
    }

    ModbusContext ctx_;
    const bool serial_;
    bool open_ = false;
    bool quiet_needed_ = false;
};

} // namespace

std::unique_ptr<ModbusClient> make_modbus_tcp_client(const std::string& host, int port)
{
    ModbusContext ctx(modbus_new_tcp_pi(host.c_str(), std::to_string(port).c_str()));
    if (!ctx)
        throw std::runtime_error(std::string("Modbus TCP client: ") + modbus_strerror(errno));
    return std::make_unique<LibmodbusClient>(std::move(ctx), false);
}

std::unique_ptr<ModbusClient> make_modbus_rtu_client(const SerialSettings& settings)
{
    // termios has no 1.5 stop bits of its own: two stop bits give 1.5 with 5-bit characters.
    const int stop_bits = settings.stopbits > 1 ? 2 : 1;
    ModbusContext ctx(
        modbus_new_rtu(settings.port.c_str(), settings.baudrate, settings.parity, settings.bytesize, stop_bits));
    if (!ctx)
        throw std::runtime_error(std::string("Modbus RTU client: ") + modbus_strerror(errno));
    return std::make_unique<LibmodbusClient>(std::move(ctx), true);
}

std::unique_ptr<ModbusClient> make_modbus_ascii_client(const SerialSettings& settings)
{
    return std::make_unique<ModbusAsciiClient>(settings);
}

} // namespace tessivar
