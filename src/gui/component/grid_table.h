#pragma once

#include <vector>

#include <QList>
#include <QSize>
#include <QTableWidget>
#include <QVariant>

namespace tessivar::gui {

// A read-only grid of label and value cells (label columns shaded) whose rows
// share the height and whose text grows with the row height - but never beyond
// what lets every text show whole: each column is as wide as its widest text,
// the width left over is shared out equally, and the font shrinks (down to
// MIN_FONT_POINTS) until the texts fit side by side.
class GridTable : public QTableWidget {
    Q_OBJECT
public:
    static constexpr int MIN_FONT_POINTS = 6;
    static constexpr int MAX_FONT_POINTS = 24;

    GridTable(int rows, int columns, QWidget* parent = nullptr);

    // Cell (r, c) takes the text of rows[r][c] for every r and c inside the
    // grid; cells the rows do not reach keep their text, the rest is ignored.
    void set_data(const QList<QVariantList>& rows);

    // The text of one value as the grid shows it: numbers as the dashboard
    // prints them (229, 229.5), texts as they are.
    static QString cell_text(const QVariant& value);

    // The width a cell needs beyond its text (the style's text margins and the grid line).
    int cell_padding() const;
    // As wide as the texts need at the smallest font: a layout that honours it
    // never cuts a text.
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    // Sets the font and the column widths for the current size and texts.
    void fit_text();
    // The widths the columns' texts need at a font size, text margins included.
    std::vector<int> needed_widths(const QFont& font) const;

    int minimum_width = 0; // of all columns at the smallest font
};

} // namespace tessivar::gui
