#pragma once
// A fault that tests set on purpose: a rename that fails only under
// conditions a test cannot arrange on disk (for example a failure between
// the backup and the promotion of an update, which running as root cannot
// provoke through permissions). Nothing but tests calls this.

namespace skills {

// The next promotion rename of an install or update fails with this error
// number instead of running; 0 clears it.
void fail_next_promotion_rename(int error_number);

}  // namespace skills
