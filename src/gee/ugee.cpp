#include "../matrix/zk_matrix.h"
#include <R_ext/Rdynload.h>
extern "C" void Cgee() {}
static const R_CMethodDef c_methods[] = {{"Cgee", (DL_FUNC) &Cgee, 23, nullptr}, {nullptr, nullptr, 0, nullptr}};
extern "C" void R_init_gee(DllInfo *dll) { R_registerRoutines(dll, c_methods, nullptr, nullptr, nullptr); R_useDynamicSymbols(dll, FALSE); R_forceSymbols(dll, TRUE); }
