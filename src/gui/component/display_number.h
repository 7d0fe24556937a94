#pragma once

#include <cstdint>

#include <QString>
#include <QVariant>

namespace tessivar::gui {

// A number as the dashboard prints it: a whole number stays whole ("80"), a
// decimal keeps its point ("230.0", "229.5"). The widgets carry this type rather
// than a plain double so that 229 and 229.0 print as the caller gave them.
class DisplayNumber {
public:
    DisplayNumber() = default;
    DisplayNumber(int value) : decimal_(value), whole_(value), is_whole_(true) {}
    DisplayNumber(long value) : decimal_(static_cast<double>(value)), whole_(value), is_whole_(true) {}
    DisplayNumber(long long value) : decimal_(static_cast<double>(value)), whole_(value), is_whole_(true) {}
    DisplayNumber(double value) : decimal_(value), is_whole_(false) {}

    // Whole for the integer types, decimal for floating point, a text read as a
    // decimal number; false for anything else (and for an unreadable text).
    static bool from_variant(const QVariant& value, DisplayNumber& out);

    double value() const { return decimal_; }
    bool is_whole() const { return is_whole_; }

    // The core's number text: whole plain, decimal as the shortest round trip.
    QString text() const;

private:
    double decimal_ = 0.0;
    std::int64_t whole_ = 0;
    bool is_whole_ = true;
};

} // namespace tessivar::gui
