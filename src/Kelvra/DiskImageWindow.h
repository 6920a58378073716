#pragma once
// Closing the window that showed the mounted update package. Updates arrive here as a zip package
// that no file manager window shows, so there is nothing to close: the routine only logs. Nothing
// in the running application calls it (see README, "What the application does not start").
namespace kelvra {

void closeDMGWindow();

}  // namespace kelvra
