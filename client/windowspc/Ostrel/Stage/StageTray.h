#pragma once
// The stage's notification-area icon and its menu. The menu carries what
// the window menu carried on other systems (a Linux window menu belongs to
// the window manager): "通用" and, on the teacher's stage, "教师功能". It
// also opens in the stage with the Menu key or Shift+F10.

#include <QMenu>
#include <QPointer>
#include <QSystemTrayIcon>
#include <memory>
#include <string>

// Command ids of the menu.
enum StageCommandId : unsigned {
    ID_STAGE_ABOUT_BOX = 16,
    ID_STAGE_DESKTOP_SHARE = 129,  // the tray's share command, as hot key 129
    ID_STAGE_ABOUT = 32772,
    ID_STAGE_SETTINGS = 32773,
    ID_STAGE_CHECK_UPDATE = 32774,
    ID_STAGE_HOME_PAGE = 32775,
    ID_STAGE_VERSION_REPORT = 32777,
    ID_STAGE_FORCE_UPDATE = 32778,
};

class CStageTray {
public:
    std::unique_ptr<QSystemTrayIcon> icon;
    std::unique_ptr<QMenu> menu;
};

// The menu with the product's name in two of its texts; every entry holds
// its command id as data.
std::unique_ptr<QMenu> NewStageMenu(const std::string& product, bool teacher);
