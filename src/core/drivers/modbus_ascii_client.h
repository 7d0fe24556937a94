#pragma once

#include "drivers/modbus_client.h"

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
    bool is_open() const override { return fd_ >= 0; }
    ModbusAnswer transact(const ModbusRequest& request) override;

private:
    void write_all(const std::string& frame);
    std::string read_frame();

    const SerialSettings settings_;
    int fd_ = -1;
    bool quiet_needed_ = false;
};

} // namespace tessivar
