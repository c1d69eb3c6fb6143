/*
 * Renders a charge as one line of bracketed fields for reading; the calculation field appears
 * under the label Calculations.
 */
#include "domain/billing/billing.h"

#include <fmt/format.h>

namespace tolldesk::domain::billing {

std::string Charge::String() const {
  return fmt::format(
      "Amount[{}] AmountText[{}] Cost[{}] Paid[{}] Additions[{}] Calculations[{}] "
      "AnticipatedStopTime[{}]",
      amount, amount_text, cost, paid, additions, calculation,
      anticipated_stop_time.FormatRFC3339());
}

}  // namespace tolldesk::domain::billing
