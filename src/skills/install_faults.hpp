#pragma once
// A fault that tests set on purpose: a rename that fails only under
// conditions a test cannot arrange on disk (for example a failure between
// the backup and the promotion of an update, which running as root cannot
// provoke through permissions). Nothing but tests calls this.

namespace skills {

// The next `count` promotion renames (an install's or update's promotion,
// an update's restore of its backup) fail with this error number instead of
// running; 0 clears it.
void fail_next_promotion_renames(int error_number, int count = 1);

}  // namespace skills
