#include <cstdio>

int main() {
    // Standard output carries the protocol; anything for humans goes to
    // standard error.
    std::fputs("[vedidur-eriza-vadir] Stdio server initialized (v0.1)\n", stderr);
    return 0;
}
