// Returns zero and touches no state.
int foundation_placeholder() { return 0; }
