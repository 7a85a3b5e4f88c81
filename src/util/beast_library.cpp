// Beast's compiled parts (frame unmasking, handshake hashing, error categories), built once
// here with loop vectorisation: unmasking is a large share of the CPU a LAN upload costs, and
// at -O2 its byte loop stays scalar.
#include <boost/beast/src.hpp>
