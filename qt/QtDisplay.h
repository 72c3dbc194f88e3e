#pragma once
// The display on Qt: one top-level window whose content is the root view controller's widget
// (a segue replaces it), the tab bar's QTabWidget kept in step with the controller's selected
// index, and appear events delivered only after the screen has been painted once, so that what
// a screen does when it appears (a blocking update check) never delays its first frame.
#include <QPointer>
#include <QSize>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>

#include "ui/Application.h"

class QStackedLayout;

namespace zel::qt {

class QtDisplay final : public ui::Display {
public:
    QtDisplay();
    ~QtDisplay() override;

    void show(ui::Window& window, ui::ViewController& root) override;
    void selectionChanged(ui::TabBarController& tabs) override;

    // The top-level window (made on first need, shown by the first show()).
    QWidget* window();
    // The widget the window shows now (the root controller's), nullptr before the first show.
    QWidget* currentRootWidget() const;

    // Run once, after the first root's first paint and before its appear event; answering
    // false withholds that appear event (a process about to exit).
    std::function<bool()> onFirstPaint;
    QSize initialSize{420, 320};
    // The first show() leaves the window hidden (the app starts to its tray): the first root
    // appears, and onFirstPaint runs, without a paint; a later show of the window paints it.
    bool startHidden = false;
    // Ctrl+Q in the window (the face stops its run loop).
    std::function<void()> onQuit;
    // Where the window's size and position are kept between runs (empty: not kept). Read when
    // the window is made, unless `keepInitialSize`; written when the display goes.
    std::string geometryFile;
    bool keepInitialSize = false;

    // The top widget of a loaded controller's form; nullptr when not loaded by the Qt face.
    static QWidget* widgetOf(ui::ViewController& controller);

private:
    void placeSelectedChild(ui::TabBarController& tabs);
    static void afterFirstPaint(QWidget* watched, std::function<void()> deliver);

    std::unique_ptr<QWidget> window_;
    QStackedLayout* stack_ = nullptr;
    bool firstPaintSeen_ = false;
};

}  // namespace zel::qt
