// The account client's operation table (see tras_meau.h): static, so it
// outlives the transport base; its entries are atomics set and cleared by
// the account client.
#include "tras_meau.h"

stru_TRAS_MEAU_FUNCS &Tras_GetMeauFuncs() {
    static stru_TRAS_MEAU_FUNCS funcs;
    return funcs;
}
