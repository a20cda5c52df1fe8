#pragma once
// The real error screen behind the status handler's ErrorScreen interface.

#include "recordmgr/check_status.h"

namespace kx {

// Shows BtrieveError, owned by the active window, filled as the screen expects:
// pPath, pDDFPathLocation and KeyVal, then txtOp, txtStatus and txtFile in that order.
class BtrieveErrorScreen : public ErrorScreen {
public:
    bool askRetry(const ErrorScreenRequest& request) override;
};

}  // namespace kx
