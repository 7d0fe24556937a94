#include "gui/widgets/device_card.h"

#include <QFrame>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QVBoxLayout>

#include <iterator>

#include "device_manager.h"
#include "gui/gui_text.h"
#include "gui/widgets/my_icon_font.h"
#include "monitor_vocabulary.h"
#include "utils/json_util.h"
#include "utils/number_text.h"

namespace tessivar::gui {

namespace {

const QString kFontFamily = QStringLiteral("Microsoft YaHei");

// The number as the data store holds it: whole plain, decimal in the shortest
// round-trip form; anything else (absent, not a number) counts as 0.
QString charge_text(const std::optional<Json>& value, double& number)
{
    number = 0;
    if (!value || !value->is_number())
        return QStringLiteral("0");
    number = value->get<double>();
    if (value->is_number_float())
        return QString::fromStdString(format_float(value->get<double>()));
    return QString::fromStdString(value->is_number_unsigned() ? format_unsigned(value->get<std::uint64_t>())
                                                              : format_integer(value->get<std::int64_t>()));
}

QFont icon_font()
{
    try {
        return MyIconFont::getFont(16);
    } catch (const IconFontError&) {
        return QFont(); // the icon font failed to load: the rows still read
    }
}

} // namespace

DeviceCard::DeviceCard(DeviceManager& device_manager, const QString& device_id, const QString& name,
                       QWidget* parent)
    : QWidget(parent), device_manager(device_manager), device_id_(device_id)
{
    setMinimumSize(MIN_WIDTH, MIN_HEIGHT);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* container = new QFrame(this);
    container->setStyleSheet(
        QStringLiteral("QFrame { background-color: white; border-radius: 12px; border: 2px solid transparent; }"));
    shadow_ = new QGraphicsDropShadowEffect(container);
    shadow_->setBlurRadius(20);
    shadow_->setOffset(0, 3);
    shadow_->setColor(QColor(0, 0, 0, 60));
    container->setGraphicsEffect(shadow_);
    outer->addWidget(container);

    auto* inner = new QVBoxLayout(container);
    inner->setContentsMargins(10, 10, 10, 10);
    inner->setSpacing(10);
    title_ = new QLabel(title_for(device_id, name), container);
    QFont title_font(kFontFamily, 13);
    title_font.setBold(true);
    title_->setFont(title_font);
    inner->addWidget(title_);

    const QFont text_font(kFontFamily, 10);
    const QFont glyph_font = icon_font();
    // Named rows, so that tools that read the window (the GUI drill) find them
    // without knowing this class.
    const char* const row_names[] = {"comm", "mains", "battery"};
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        Row& row = rows[i];
        auto* line = new QHBoxLayout();
        line->setSpacing(8);
        row.icon = new QLabel(container);
        row.icon->setObjectName(QString::fromLatin1(row_names[i]) + QStringLiteral("Icon"));
        row.icon->setFont(glyph_font);
        row.text = new QLabel(container);
        row.text->setObjectName(QString::fromLatin1(row_names[i]) + QStringLiteral("Text"));
        row.text->setFont(text_font);
        line->addWidget(row.icon);
        line->addWidget(row.text);
        line->addStretch();
        inner->addLayout(line);
    }

    timer.setInterval(REFRESH_MS);
    connect(&timer, &QTimer::timeout, this, &DeviceCard::updateStatus);
    updateStatus();
}

QString DeviceCard::title_for(const QString& device_id, const QString& name)
{
    const QString trimmed = name.trimmed();
    if (!trimmed.isEmpty())
        return trimmed;
    return QStringLiteral("UPS") + QString::number(device_id.toLongLong() + 1);
}

void DeviceCard::set_row(Row& row, const char* glyph, const char* colour, const QString& text)
{
    // Only what changed: a style sheet set again, even the same one, polishes the
    // label anew and repaints the card's shadow - every second, on every card.
    const auto& glyphs = MyIconFont::icons();
    const QString glyph_text = glyphs.value(QString::fromLatin1(glyph));
    if (row.icon->text() != glyph_text)
        row.icon->setText(glyph_text);
    const QString style = QStringLiteral("color: %1;").arg(QString::fromLatin1(colour));
    if (row.icon->styleSheet() != style)
        row.icon->setStyleSheet(style);
    if (row.text->text() != text)
        row.text->setText(text);
}

void DeviceCard::updateStatus()
{
    const std::string id = device_id_.toStdString();
    const bool online = device_manager.get_is_online(id);
    const auto mains = device_manager.get_data(id, Json(VId::POWER_ERROR));
    const bool mains_normal = !mains || !json_truthy(*mains);
    double charge = 0;
    const QString charge_shown = charge_text(device_manager.get_data(id, Json(VId::BATTERY_CAPACITY)), charge);

    const QString colon = QString(QChar(0xFF1A));
    set_row(rows[0], "comm", online ? "green" : "grey",
            qtr("strComm") + colon + qtr(online ? "strNormal" : "strDisconnected"));
    set_row(rows[1], "Power", mains_normal ? "green" : "red",
            qtr("strACPower") + colon + qtr(mains_normal ? "strNormal" : "strDisconnected"));
    set_row(rows[2], "Battery", charge >= 20 ? "green" : "red",
            qtr("strBattery") + colon + charge_shown + QLatin1Char('%'));
}

void DeviceCard::retire()
{
    retired = true;
    timer.stop();
}

void DeviceCard::mousePressEvent(QMouseEvent* event)
{
    QWidget::mousePressEvent(event);
    emit clicked(device_id_);
}

// The rows are read only while somebody can see them.
void DeviceCard::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    shadow_->setEnabled(true);
    if (retired)
        return;
    updateStatus();
    timer.start();
}

// Switching the shadow off lets go of the picture of the card it keeps (about
// 200 KiB a card) while another page is shown; it is drawn again on showing.
void DeviceCard::hideEvent(QHideEvent* event)
{
    timer.stop();
    shadow_->setEnabled(false);
    QWidget::hideEvent(event);
}

} // namespace tessivar::gui
