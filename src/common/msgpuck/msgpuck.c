/* msgpuck's out-of-line functions and parser tables, compiled once for the whole tree from the
 * library's own header, as the header asks of one translation unit of a program. Debian's
 * libmsgpuck.a is built without -fPIC, so it cannot go into the checking build's shared
 * libraries; this unit is the same code. */
#define MP_SOURCE 1
#include <msgpuck.h>
