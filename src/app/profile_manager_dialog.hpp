#pragma once

// The modal dialog through which the operator imports .vesk project profiles
// and removes installed ones. All storage goes through config_manager; the
// main window hears of every change through the change callback.

#include <QDialog>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QFrame;
class QGridLayout;
class QLabel;
class QPushButton;

namespace tavrel::app {

class UiServices;

inline constexpr const char* IMPORT_FAILED_TITLE = "Import Failed";
inline constexpr const char* IMPORT_SUCCESSFUL_TITLE = "Import Successful";
inline constexpr const char* DELETE_FAILED_TITLE = "Delete Failed";
inline constexpr const char* DELETE_PROFILE_TITLE = "Delete Profile";
inline constexpr const char* IMPORT_PROFILE_TITLE = "Import Project Profile";

class ProfileManagerDialog : public QDialog {
    Q_OBJECT

public:
    // Builds and shows the dialog, modal over `master`. The dialog deletes
    // itself when closed.
    ProfileManagerDialog(QWidget* master, std::function<void()> on_profiles_changed = {},
                         std::shared_ptr<UiServices> ui = nullptr);

    QFrame* list_frame = nullptr;
    QPushButton* btn_import = nullptr;
    QPushButton* btn_close = nullptr;

protected:
    struct ProfileRow {
        QFrame* frame = nullptr;
        QLabel* name = nullptr;
        QLabel* profile_id = nullptr;
        QPushButton* delete_button = nullptr;
    };

    void _refresh_list();
    void _notify_changed();
    void _on_import();
    void _on_delete(const std::string& profile_id, const std::string& display_name);

    std::function<void()> _on_profiles_changed;
    std::shared_ptr<UiServices> _ui;
    QWidget* _list_body = nullptr;
    QGridLayout* _list_grid = nullptr;
    std::vector<ProfileRow> _rows;
    QLabel* _empty_label = nullptr;

private:
    // Runs `work`; a value error or an operating-system error is shown in an
    // error box titled `title`, and the answer is false.
    bool _run_or_show_error(const char* title, const std::function<void()>& work);
    ProfileRow _add_row(int index, const std::string& profile_id, const std::string& display_name);
};

}  // namespace tavrel::app
