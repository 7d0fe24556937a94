// The shutdown and ESXi settings dialogs: what they show from the stored
// settings, what they hand back, their checks, and the round trip through the
// data monitor into shutdown_config.json and the credential store; the ESXi
// connection test against the vSphere test harness.

#include <csignal>
#include <regex>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "build_paths.h"
#include "dialog_test_support.h"
#include "gui/dialog/esxi_settings_dialog.h"
#include "gui/dialog/settings_results.h"
#include "gui/dialog/shutdown_settings_dialog.h"
#include "support/child_process.h"
#include "support/smtp_peer.h"
#include "utils/credential_store.h"

using namespace tessivar;
using namespace tessivar::test;
using namespace std::chrono_literals;
using gui::EsxiShutdownSettingsDialog;
using gui::MyShutdownSettingsDialog;

namespace {

// Collects the item texts in list order.
QStringList list_texts(const QListWidget* list)
{
    QStringList texts;
    for (int i = 0; i < list->count(); ++i)
        texts << list->item(i)->text();
    return texts;
}

} // namespace

TEST(ShutdownSettingsDialog, ShowsTheStoredSettingsAndHandsBackTheForm)
{
    PresenterScope presenter;
    DialogWorld world;
    // The stored close_way 0 shows as strHibernate. 5000 is above the spin box range, and two
    // programs are stored but the field shows only the first.
    world.monitor().update_config({{"close_way", 0},
                                   {"mains_dis_wait_time", 5000},
                                   {"battery_low_wait_time", 7},
                                   {"close_soc", 30},
                                   {"run_program", {"/opt/first.sh", "/opt/second.sh"}},
                                   {"alarm_enabled", true},
                                   {"alarm_interval", 12}});
    MyShutdownSettingsDialog dialog(world.monitor());
    EXPECT_EQ(child<QComboBox>(&dialog, "closeWayCombo")->currentText(), qtext("strHibernate"));
    EXPECT_EQ(child<QSpinBox>(&dialog, "mainsWaitSpin")->value(), 2880) << "outside the range: the nearest bound";
    EXPECT_EQ(child<QLineEdit>(&dialog, "runProgramEdit")->text(), "/opt/first.sh");
    EXPECT_TRUE(child<QSpinBox>(&dialog, "alarmIntervalSpin")->isEnabled());

    // Unticking disables the interval box, but the form still hands back its value, 12.
    click(&dialog, "alarmEnabledCheck");
    EXPECT_FALSE(child<QSpinBox>(&dialog, "alarmIntervalSpin")->isEnabled());
    // Keys come out in a fixed order. mains_dis_wait_time is the clamped 2880, run_program holds
    // only the field's single path, and program_max_run_time, never stored here, comes back as 15.
    EXPECT_EQ(dialog.get_shutdown_config().dump(),
              R"({"close_way":0,"mains_dis_wait_time":2880,"battery_low_wait_time":7,"close_soc":30,)"
              R"("run_program":["/opt/first.sh"],"program_max_run_time":15,"alarm_enabled":false,"alarm_interval":12})");

    // The "..." chooser offers only programs ending in .exe; a path chosen replaces the field.
    presenter->file_answer = "/opt/tools/save-all.exe";
    // The chooser is asked with the "*.exe" filter and the strSelectProgram title.
    click(&dialog, "browseButton");
    EXPECT_EQ(presenter->file_filter_asked, "*.exe");
    EXPECT_EQ(presenter->shown.back().title, qtext("strSelectProgram"));
    EXPECT_EQ(child<QLineEdit>(&dialog, "runProgramEdit")->text(), "/opt/tools/save-all.exe");
    // With no answer set, the chooser counts as cancelled and the field keeps its path.
    presenter->file_answer.reset();
    click(&dialog, "browseButton");
    EXPECT_EQ(child<QLineEdit>(&dialog, "runProgramEdit")->text(), "/opt/tools/save-all.exe");

    // The main window's part: the result laid over the stored settings.
    type_into(&dialog, "runProgramEdit", "");
    // An empty field is still stored as a one-element list [""]. Keys the dialog does not show,
    // such as "esxi", are kept.
    ASSERT_TRUE(gui::store_shutdown_settings(&dialog, world.monitor(), dialog.get_shutdown_config()));
    const Json file = read_json_file(world.shutdown_file());
    EXPECT_EQ(file["run_program"], Json::array({""}));
    EXPECT_EQ(file["alarm_enabled"], false);
    EXPECT_EQ(file["close_way"], 0);
    EXPECT_TRUE(file.contains("esxi")) << "members the dialog does not show stay";
}

TEST(ShutdownSettingsDialog, ASettingsFileThatCannotBeWrittenIsShownAsAnError)
{
    PresenterScope presenter;
    DialogWorld world;
    MyShutdownSettingsDialog dialog(world.monitor());
    // Putting a folder where the file should be makes the write fail. The store returns false and
    // shows one critical message, prefixed with strOperationFailed and ": ".
    std::filesystem::remove(world.shutdown_file());
    std::filesystem::create_directory(world.shutdown_file()); // a folder where the file should be
    EXPECT_FALSE(gui::store_shutdown_settings(&dialog, world.monitor(), dialog.get_shutdown_config()));
    ASSERT_EQ(presenter->shown.size(), 1u);
    EXPECT_EQ(presenter->shown[0].kind, "critical");
    EXPECT_THAT(presenter->shown[0].text.toStdString(), testing::StartsWith(qtext("strOperationFailed").toStdString() + ": "));
}

TEST(EsxiSettingsDialog, AcceptChecksTheRequiredFieldsOnlyWhenEnabled)
{
    struct Case {
        const char* what;
        std::function<void(EsxiShutdownSettingsDialog&)> fill;
        std::optional<const char*> warning;
    };
    // Ticks enabled and fills host, user and password. The run mode is left at its default, which
    // needs no agent name.
    const auto fill_all = [](EsxiShutdownSettingsDialog& d) {
        click(&d, "enabledCheck");
        type_into(&d, "hostEdit", "esxi.example");
        type_into(&d, "usernameEdit", "root");
        type_into(&d, "passwordEdit", "pw");
    };
    // Unlike the mail checks, only the first missing field is named, in the order host, username,
    // password, agent.
    const Case cases[] = {
        {"enabled, all empty: the host by its message name", [](auto& d) { click(&d, "enabledCheck"); }, "strESXiHost"},
        {"enabled, blank user", [](auto& d) {
             click(&d, "enabledCheck");
             type_into(&d, "hostEdit", "h");
             type_into(&d, "usernameEdit", "  ");
         }, "strESXiUsername"},
        {"enabled, no password", [](auto& d) {
             click(&d, "enabledCheck");
             type_into(&d, "hostEdit", "h");
             type_into(&d, "usernameEdit", "u");
         }, "strESXiPassword"},
        {"vm mode without agent", [&](auto& d) {
             fill_all(d);
             // VM mode additionally requires the agent machine's name.
             choose(&d, "runModeCombo", qtext("strVmMode"));
         }, "strAgentVMName"},
        {"external mode without agent", fill_all, std::nullopt},
        {"disabled and empty", [](auto&) {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PresenterScope presenter;
        DialogWorld world;
        EsxiShutdownSettingsDialog dialog(world.monitor());
        // The dialog is shown so that isVisible can tell whether a refusal kept it open.
        dialog.show();
        c.fill(dialog);
        click(&dialog, "sureButton");
        if (c.warning) {
            ASSERT_EQ(presenter->shown.size(), 1u);
            EXPECT_EQ(presenter->shown[0].title, qtext("strWarning"));
            EXPECT_EQ(presenter->shown[0].text, not_empty(*c.warning));
            EXPECT_TRUE(dialog.isVisible());
        } else {
            EXPECT_TRUE(presenter->shown.empty());
            EXPECT_EQ(dialog.result(), QDialog::Accepted);
        }
    }
}

TEST(EsxiSettingsDialog, TheMachineOrderListAndTheStoredMember)
{
    PresenterScope presenter;
    DialogWorld world;
    Json config = world.monitor().get_config();
    // run_mode "agent" is not external, so it shows as the VM mode. graceful_timeout 99999 is over
    // the range, force_timeout is absent, and stale_member is a key the dialog does not know.
    config["esxi"] = {{"enabled", true},  {"host", "esxi.example"}, {"username", "root"}, {"password", "old"},
                      {"run_mode", "agent"}, {"close_way", "suspend"},  {"vm_shutdown_order", {"A", "B", "C"}},
                      {"graceful_timeout", 99999}, {"stale_member", 1}};
    world.monitor().update_config(config);
    EsxiShutdownSettingsDialog dialog(world.monitor());
    EXPECT_EQ(child<QComboBox>(&dialog, "runModeCombo")->currentIndex(), 1) << "any mode but external is the VM mode";
    EXPECT_EQ(child<QComboBox>(&dialog, "closeWayCombo")->currentIndex(), 1);
    EXPECT_EQ(child<QLineEdit>(&dialog, "passwordEdit")->echoMode(), QLineEdit::Password);
    // 99999 clamps to 3600, and the missing force_timeout shows as 120.
    EXPECT_EQ(child<QSpinBox>(&dialog, "gracefulTimeoutSpin")->value(), 3600);
    EXPECT_EQ(child<QSpinBox>(&dialog, "forceTimeoutSpin")->value(), 120);

    auto* list = child<QListWidget>(&dialog, "vmOrderList");
    list->setCurrentRow(0);
    // Moving the top row up, or the bottom row down, changes nothing. Moving down keeps the moved
    // item current: A goes from row 0 to row 1 and stays selected.
    click(&dialog, "moveUpButton");
    EXPECT_EQ(list_texts(list), (QStringList{"A", "B", "C"}));
    click(&dialog, "moveDownButton");
    EXPECT_EQ(list_texts(list), (QStringList{"B", "A", "C"}));
    EXPECT_EQ(list->currentItem()->text(), "A");
    list->setCurrentRow(2);
    click(&dialog, "moveDownButton");
    EXPECT_EQ(list_texts(list), (QStringList{"B", "A", "C"}));

    // The answers are used in order. "  D  " is trimmed to D, the blank and the cancel (nullopt)
    // add nothing, and B is added a second time, since names may repeat.
    presenter->text_answers = {QString("  D  "), QString("   "), std::nullopt, QString("B")};
    for (int i = 0; i < 4; ++i)
        click(&dialog, "addVmButton");
    EXPECT_EQ(list_texts(list), (QStringList{"B", "A", "C", "D", "B"})) << "trimmed; blanks and cancels add nothing";
    EXPECT_EQ(presenter->shown[0].title, qtext("strAdd"));
    EXPECT_EQ(presenter->shown[0].text, qtext("strEnterName"));

    list->clearSelection();
    // Rows 0 and 2 of B, A, C, D, B are the first B and C, leaving A, D, B.
    list->item(0)->setSelected(true);
    list->item(2)->setSelected(true);
    click(&dialog, "deleteVmButton");
    EXPECT_EQ(list_texts(list), (QStringList{"A", "D", "B"}));

    // Password and agent name are trimmed in what the dialog hands back.
    type_into(&dialog, "passwordEdit", "  new secret ");
    type_into(&dialog, "agentVmEdit", " agent ");
    click(&dialog, "sureButton");
    ASSERT_EQ(dialog.result(), QDialog::Accepted);
    const Json esxi = dialog.get_shutdown_config();
    // The VM mode is written as "vm", the clamped timeouts are written, and stale_member is not
    // carried over.
    EXPECT_EQ(esxi.dump(), R"({"enabled":true,"host":"esxi.example","username":"root","password":"new secret",)"
                           R"("run_mode":"vm","close_way":"suspend","agent_vm_name":"agent",)"
                           R"("vm_shutdown_order":["A","D","B"],"graceful_timeout":3600,"force_timeout":120})");

    // The main window's part: the whole member replaced, the password in the store.
    ASSERT_TRUE(gui::store_esxi_settings(&dialog, world.monitor(), esxi));
    // The whole esxi member is replaced, so stale_member is gone. The password is blank in the
    // file, but the store and the monitor's config hold it.
    const Json file = read_json_file(world.shutdown_file());
    EXPECT_FALSE(file["esxi"].contains("stale_member"));
    EXPECT_EQ(file["esxi"]["password"], "");
    EXPECT_EQ(file["esxi"]["vm_shutdown_order"], Json::array({"A", "D", "B"}));
    EXPECT_EQ(credential_store().read(credential_entry::kEsxiPassword), "new secret");
    EXPECT_EQ(world.monitor().get_config()["esxi"]["password"], "new secret");
}

namespace {

// The vSphere harness on a loopback port with the test certificate of 127.0.0.1.
class VsphereHarness {
public:
    explicit VsphereHarness(const std::string& machines)
    {
        const auto& pki = TestPki::get();
        process_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{TESSIVAR_VSPHERE_PEER, "-listen", "127.0.0.1:0", "-cert", pki.server_cert.string(),
                                     "-key", pki.server_key.string(), "-user", "root", "-pass", "secret", "-vms",
                                     machines},
            ChildProcess::Options{{}, {{"TMPDIR", tmp_.path().string()}}});
        const auto ready = process_->wait_for_line("READY https://127.0.0.1:", 20s);
        if (!ready)
            throw std::runtime_error("vSphere harness did not start: " + process_->output());
        std::smatch match;
        if (!std::regex_search(*ready, match, std::regex(R"(127\.0\.0\.1:(\d+)/sdk)")))
            throw std::runtime_error("no port in " + *ready);
        port_ = std::stoi(match[1].str());
    }
    // SIGTERM, then up to 5 s for the process to end.
    ~VsphereHarness()
    {
        process_->signal(SIGTERM);
        process_->wait(5s);
    }
    int port() const { return port_; }

private:
    // tmp_ is declared before process_, so it exists when the constructor passes its path as
    // TMPDIR, and it is destroyed only after the process object.
    TempDir tmp_{"vsim"};
    std::unique_ptr<ChildProcess> process_;
    int port_ = 0;
};

} // namespace

TEST(EsxiSettingsDialog, TestConnectionOffersTheHostsMachinesForTheOrder)
{
    // Without the built harness the test is skipped rather than failed.
    if (!std::filesystem::exists(TESSIVAR_VSPHERE_PEER))
        GTEST_SKIP() << "the vSphere harness is not built";
    VsphereHarness harness("web,db,backup");
    PresenterScope presenter;
    DialogWorld world;
    EsxiShutdownSettingsDialog dialog(world.monitor());
    ESXiOptions options;
    options.ca_file = TestPki::get().ca;
    options.port = harness.port();
    dialog.set_connection_options(options);
    type_into(&dialog, "hostEdit", "127.0.0.1");
    type_into(&dialog, "usernameEdit", "root");
    type_into(&dialog, "passwordEdit", "secret");
    // The pick answer is "db" then "web", and the order list is filled in that picked order.
    presenter->pick_answer = QStringList{"db", "web"};
    auto* button = child<QPushButton>(&dialog, "testButton");
    click(button);
    // The button stays disabled while the connection test runs, and is enabled again once it
    // reports.
    EXPECT_FALSE(button->isEnabled());
    ASSERT_TRUE(wait_until([&] { return !presenter->shown.empty(); }));
    EXPECT_TRUE(button->isEnabled());
    EXPECT_EQ(presenter->shown[0].kind, "pick");
    // All three machines of the host are offered; their order is not checked.
    EXPECT_THAT(presenter->items_offered, testing::UnorderedElementsAre("web", "db", "backup"));
    EXPECT_EQ(list_texts(child<QListWidget>(&dialog, "vmOrderList")), (QStringList{"db", "web"}));

    // A wrong password: the failure, nothing added, nothing stored.
    type_into(&dialog, "passwordEdit", "wrong");
    // With the wrong password the test fails with a critical message. The list keeps its machines,
    // and the monitor's esxi host is still empty, so the test stored nothing.
    click(button);
    ASSERT_TRUE(wait_until([&] { return presenter->shown.size() == 2; }));
    EXPECT_EQ(presenter->shown[1].kind, "critical");
    EXPECT_EQ(list_texts(child<QListWidget>(&dialog, "vmOrderList")), (QStringList{"db", "web"}));
    EXPECT_EQ(world.monitor().get_config()["esxi"]["host"], "");
}
