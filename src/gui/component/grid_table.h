#pragma once

#include <QList>
#include <QTableWidget>
#include <QVariant>

namespace tessivar::gui {

// A read-only grid of label and value cells (label columns shaded) whose rows
// share the height and whose text grows with the row height.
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

protected:
    void resizeEvent(QResizeEvent* event) override;
};

} // namespace tessivar::gui
