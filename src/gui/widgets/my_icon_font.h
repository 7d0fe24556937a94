#pragma once

// The icon font: one process-wide font registered once, copies of it at any
// point size, and the glyph of every pictogram the desktop draws, by name.

#include <QFont>
#include <QIcon>
#include <QMap>
#include <QString>

#include <optional>
#include <stdexcept>

namespace tessivar::gui {

class IconFontError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class MyIconFont {
public:
    MyIconFont() = delete;

    // Registers the file and makes its first family, at point_size, the shared
    // font. Throws IconFontError "加载 IconFont 失败: <path>" when the font
    // database refuses the file; the shared font then stays as it was.
    static QFont loadFont(const QString& font_path = QStringLiteral("res/fonts/iconfont.ttf"), int point_size = 16);

    // The shared font itself, or a font of its family at point_size. Throws
    // IconFontError before a successful loadFont.
    static QFont getFont();
    static QFont getFont(int point_size);

    // The glyph drawn centred on a transparent size x size pixmap.
    static QIcon icon(const QString& glyph, int size = 20, const QString& color = QStringLiteral("#000000"));

    // Glyph name -> its one-character text ("flow_bat" -> U+E691).
    static const QMap<QString, QString>& icons();

private:
    static std::optional<QFont>& shared_font();
};

} // namespace tessivar::gui
