/*
 * Keeps one process-wide optional font that loadFont fills from a font file and both getFont
 * overloads read, so getFont and icon throw IconFontError until a load succeeds and a later load
 * replaces the font for all later callers. icon renders a glyph string onto a square transparent
 * pixmap with a font of the requested size. icons maps names to one-character glyph strings built
 * once on first use.
 */
#include "gui/widgets/my_icon_font.h"

#include <QFontDatabase>
#include <QPainter>
#include <QPixmap>

namespace tessivar::gui {

namespace {

// Wraps one UTF-16 code unit as a one-character string; every code point in the table below fits
// in a single unit.
QString glyph(char16_t code_point)
{
    return QString(QChar(code_point));
}

const QString& not_loaded_message()
{
    // Built on the first failing getFont and reused by every later one.
    static const QString message = QStringLiteral("请先调用 MyIconFont.loadFont() 加载字体");
    return message;
}

} // namespace

std::optional<QFont>& MyIconFont::shared_font()
{
    // Function-local static, so it is created on first use; it stays empty until a loadFont
    // succeeds.
    static std::optional<QFont> font;
    return font;
}

QFont MyIconFont::loadFont(const QString& font_path, int point_size)
{
    // A negative id means the file was not registered; the family list is then left empty so both
    // failures reach the same throw, which comes before shared_font is touched.
    const int id = QFontDatabase::addApplicationFont(font_path);
    const QStringList families = id < 0 ? QStringList() : QFontDatabase::applicationFontFamilies(id);
    if (families.isEmpty())
        throw IconFontError((QStringLiteral("加载 IconFont 失败: ") + font_path).toStdString());
    // When the file declares several families, only the first is used.
    QFont font(families.first());
    font.setPointSize(point_size);
    shared_font() = font;
    return font;
}

QFont MyIconFont::getFont()
{
    if (!shared_font())
        throw IconFontError(not_loaded_message().toStdString());
    return *shared_font();
}

QFont MyIconFont::getFont(int point_size)
{
    // Builds a new font from the shared font's family name alone, so settings of the shared font
    // other than its family are not carried over; throws like getFont() when nothing is loaded.
    QFont font(getFont().family());
    font.setPointSize(point_size);
    return font;
}

QIcon MyIconFont::icon(const QString& glyph_text, int size, const QString& color)
{
    // size is used twice: as the font's point size and as the pixmap's width and height in pixels.
    const QFont font = getFont(size);
    QPixmap pixmap(size, size);
    // A new QPixmap's content is undefined, so it is cleared to transparent before the glyph is
    // drawn.
    pixmap.fill(Qt::transparent);
    {
        // The painter lives in its own scope so painting ends before the pixmap is turned into an
        // icon.
        QPainter painter(&pixmap);
        painter.setFont(font);
        painter.setPen(QColor(color));
        painter.drawText(pixmap.rect(), Qt::AlignCenter, glyph_text);
    }
    return QIcon(pixmap);
}

const QMap<QString, QString>& MyIconFont::icons()
{
    // Built once on first call; QMap keeps the entries sorted by name.
    static const QMap<QString, QString> table{
        {QStringLiteral("left"), glyph(0xE67C)},      {QStringLiteral("right"), glyph(0xE67D)},
        {QStringLiteral("Power"), glyph(0xE682)},     {QStringLiteral("Battery"), glyph(0xE683)},
        {QStringLiteral("comm"), glyph(0xE681)},      {QStringLiteral("devices"), glyph(0xE680)},
        {QStringLiteral("Overview"), glyph(0xE67B)},  {QStringLiteral("logs"), glyph(0xE67F)},
        {QStringLiteral("flow_grid"), glyph(0xE68B)}, {QStringLiteral("flow_load"), glyph(0xE688)},
        {QStringLiteral("flow_bat"), glyph(0xE691)},  {QStringLiteral("flow_inv"), glyph(0xE68D)},
        {QStringLiteral("flow_rect"), glyph(0xE693)}, {QStringLiteral("flow_byp"), glyph(0xE692)},
    };
    return table;
}

} // namespace tessivar::gui
