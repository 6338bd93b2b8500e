// quillmarsh-receiver: receives photos, culling decisions, live frames and
// state from capture devices on the local network; see startup.h.

#include "receiver/startup.h"

int main(int argc, char** argv) { return qm::runReceiver(argc, argv); }
