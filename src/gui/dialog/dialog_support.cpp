/*
 * Shared helpers for the dialogs: translation and string conversion, lenient readers for JSON
 * members, the 0..15 level list, standard button and help-button handling, and a replaceable
 * message presenter. message_presenter hands out one process-wide presenter and creates the
 * QMessageBox-based default on first use. set_message_presenter swaps that presenter, and
 * installing null makes the next call recreate the default.
 */
#include "gui/dialog/dialog_support.h"

#include <mutex>

#include <QDialog>
#include <QFileDialog>
#include <QInputDialog>
#include <QListWidget>
#include <QDialogButtonBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "lang/language_manager.h"

namespace tessivar::gui {

QString qtr(std::string_view key)
{
    return QString::fromStdString(tr(key));
}

QString to_qstring(const std::string& text)
{
    return QString::fromStdString(text);
}

std::string to_std(const QString& text)
{
    return text.toStdString();
}

// Returns the fallback for a non-object mapping, a missing member or a non-string value; numbers
// are not converted.
QString text_member(const Json& mapping, const char* member, const QString& fallback)
{
    if (!mapping.is_object())
        return fallback;
    const auto it = mapping.find(member);
    if (it == mapping.end() || !it->is_string())
        return fallback;
    return to_qstring(it->get<std::string>());
}

// Integers are narrowed from long long and other numbers truncated toward zero, so 9600.7 becomes
// 9600. Strings, booleans and null give the fallback.
int int_member(const Json& mapping, const char* member, int fallback)
{
    if (!mapping.is_object())
        return fallback;
    const auto it = mapping.find(member);
    if (it == mapping.end())
        return fallback;
    if (it->is_number_integer())
        return static_cast<int>(it->get<long long>());
    if (it->is_number())
        return static_cast<int>(it->get<double>());
    return fallback;
}

const QStringList& level_options()
{
    // Built once on first use; it holds the sixteen texts "0" to "15".
    static const QStringList options = [] {
        QStringList list;
        for (int level = 0; level <= 15; ++level)
            list << QString::number(level);
        return list;
    }();
    return options;
}

// For example, "strName" yields the translated name, a colon, and the translated not-empty text.
QString not_empty_text(std::string_view name_key)
{
    return qtr(name_key) + QStringLiteral(": ") + qtr("strNotEmpty");
}

void drop_context_help(QDialog& dialog)
{
    dialog.setWindowFlag(Qt::WindowContextHelpButtonHint, false);
}

SureAndEsc add_sure_and_esc(QDialog& dialog, QBoxLayout& row)
{
    auto* sure = new QPushButton(qtr("strSure"));
    auto* esc = new QPushButton(qtr("strEsc"));
    sure->setObjectName("sureButton");
    esc->setObjectName("escButton");
    // Only Esc is connected here; callers connect Sure themselves.
    QObject::connect(esc, &QPushButton::clicked, &dialog, &QDialog::reject);
    row.addWidget(sure);
    row.addWidget(esc);
    return {sure, esc};
}

namespace {

class StandardPresenter final : public MessagePresenter {
public:
    void information(QWidget* parent, const QString& title, const QString& text) override
    {
        QMessageBox::information(parent, title, text);
    }
    void warning(QWidget* parent, const QString& title, const QString& text) override
    {
        QMessageBox::warning(parent, title, text);
    }
    void critical(QWidget* parent, const QString& title, const QString& text) override
    {
        QMessageBox::critical(parent, title, text);
    }
    bool question(QWidget* parent, const QString& title, const QString& text) override
    {
        // No is the default button, so Enter declines.
        return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No)
               == QMessageBox::Yes;
    }
    std::optional<QString> open_file(QWidget* parent, const QString& title, const QString& folder,
                                     const QString& filter) override
    {
        const QString name = QFileDialog::getOpenFileName(parent, title, folder, filter);
        // A cancelled file dialog returns an empty name, which becomes nullopt.
        if (name.isEmpty())
            return std::nullopt;
        return name;
    }
    std::optional<QString> text_input(QWidget* parent, const QString& title, const QString& prompt) override
    {
        QInputDialog input(parent);
        drop_context_help(input);
        input.setWindowTitle(title);
        input.setLabelText(prompt);
        // The input always starts empty.
        input.setTextValue(QString());
        input.setOkButtonText(qtr("strSure"));
        input.setCancelButtonText(qtr("strEsc"));
        if (input.exec() != QDialog::Accepted)
            return std::nullopt;
        return input.textValue();
    }
    std::optional<QStringList> pick_items(QWidget* parent, const QString& title, const QString& prompt,
                                          const QStringList& items) override
    {
        QDialog dialog(parent);
        drop_context_help(dialog);
        dialog.setWindowTitle(title);
        auto* layout = new QVBoxLayout(&dialog);
        layout->addWidget(new QLabel(prompt, &dialog));
        auto* list = new QListWidget(&dialog);
        for (const QString& item : items) {
            auto* row = new QListWidgetItem(item, list);
            // Every item starts unchecked. An accepted dialog returns the checked texts in list
            // order, which may be an empty list.
            row->setFlags(row->flags() | Qt::ItemIsUserCheckable);
            row->setCheckState(Qt::Unchecked);
        }
        layout->addWidget(list);
        auto* buttons = new QDialogButtonBox(&dialog);
        buttons->addButton(qtr("strSure"), QDialogButtonBox::AcceptRole);
        buttons->addButton(qtr("strEsc"), QDialogButtonBox::RejectRole);
        QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
        QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
        layout->addWidget(buttons);
        if (dialog.exec() != QDialog::Accepted)
            return std::nullopt;
        QStringList picked;
        for (int i = 0; i < list->count(); ++i) {
            if (list->item(i)->checkState() == Qt::Checked)
                picked << list->item(i)->text();
        }
        return picked;
    }
};

std::mutex presenter_mutex;
std::shared_ptr<MessagePresenter> current_presenter;

} // namespace

MessagePresenter& message_presenter()
{
    std::lock_guard lock(presenter_mutex);
    // The default presenter is created lazily, under the lock.
    if (!current_presenter)
        current_presenter = std::make_shared<StandardPresenter>();
    return *current_presenter;
}

// Installing null restores the default on the next message_presenter call.
void set_message_presenter(std::shared_ptr<MessagePresenter> presenter)
{
    std::lock_guard lock(presenter_mutex);
    current_presenter = std::move(presenter);
}

} // namespace tessivar::gui
