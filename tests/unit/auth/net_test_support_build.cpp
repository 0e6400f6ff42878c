// The HTTP client's test peers (canned server, CONNECT proxy, test
// certificates, proxy-variable guard) are compiled into this executable too.
#include "unit/net/net_test_support.cpp"
