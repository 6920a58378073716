#pragma once
// The main window's content view, as the discovery views switch it. The main window is the one
// stored in KelvraGlobal (a QMainWindow); its central widget is the content. A replaced content
// view is hidden and kept (its controller owns it), never deleted.
#include <QWidget>

namespace kelvra {

QWidget* mainContentView();
// Makes `view` the content; nothing happens without a main window.
void setMainContentView(QWidget* view);

}  // namespace kelvra
