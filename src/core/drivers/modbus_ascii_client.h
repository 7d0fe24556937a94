#pragma once

#include "drivers/modbus_client.h"
#include "utils/file_descriptor.h"

namespace tessivar {

// Modbus ASCII over a serial port (termios): ":" + hex of unit, PDU and LRC +
// CRLF. libmodbus has no ASCII framing; the PDUs are the codec's, as for TCP
// and RTU.
class ModbusAsciiClient final : public ModbusClient {
public:
    explicit ModbusAsciiClient(SerialSettings settings);
    ~ModbusAsciiClient() override;

    ModbusAsciiClient(const ModbusAsciiClient&) = delete;
    ModbusAsciiClient& operator=(const ModbusAsciiClient&) = delete;

    bool open() override;
    void close() override;
    bool is_open() const override { return fd_.get() >= 0; }
    ModbusAnswer transact(const ModbusRequest& request) override;

private:
    void write_all(const std::string& frame);
    std::string read_frame();

    const SerialSettings settings_;
    FileDescriptor fd_;
    bool quiet_needed_ = false;
};

} // namespace tessivar
