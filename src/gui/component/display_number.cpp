/*
 * Turns a QVariant into a DisplayNumber according to its stored type, and prints it through the
 * core's integer or float formatter depending on whether it was built whole.
 */
#include "gui/component/display_number.h"

#include "utils/number_text.h"

namespace tessivar::gui {

bool DisplayNumber::from_variant(const QVariant& value, DisplayNumber& out)
{
    switch (static_cast<QMetaType::Type>(value.type())) {
    case QMetaType::Int:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Short:
        out = DisplayNumber(value.toLongLong());
        return true;
    case QMetaType::UInt:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
    case QMetaType::UShort: {
        bool fits = false;
        const qlonglong whole = value.toLongLong(&fits);
        // When the conversion reports no fit or gives a negative result, the value is kept as a
        // decimal instead of an integer.
        out = fits && whole >= 0 ? DisplayNumber(whole) : DisplayNumber(value.toDouble());
        return true;
    }
    case QMetaType::Double:
    case QMetaType::Float:
        out = DisplayNumber(value.toDouble());
        return true;
    case QMetaType::QString: {
        bool ok = false;
        // Text is trimmed first, so " 12.5 " reads as 12.5; when reading fails, out is left
        // unchanged.
        const double number = value.toString().trimmed().toDouble(&ok);
        if (ok)
            out = DisplayNumber(number);
        return ok;
    }
    default:
        return false;
    }
}

QString DisplayNumber::text() const
{
    return QString::fromStdString(is_whole_ ? format_integer(whole_) : format_float(decimal_));
}

} // namespace tessivar::gui
