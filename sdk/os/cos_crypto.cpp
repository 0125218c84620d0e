// Blowfish (2 rounds), DES and triple-DES cores and the context operations
// (see cos_crypto.h for the contract).
//
// Blowfish's initial tables are the hexadecimal digits of pi after the
// point. DES keeps only the standard's tables (IP, E by rotation, P, the
// S-boxes, PC-1, PC-2, the shifts); the fast forms (byte-wise IP and FP
// tables, S-boxes merged with P) are computed from them at compile time.
#include "cos_crypto.h"

#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "cos_log.h"
#include "cos_mem.h"

namespace {

// Block length in bytes, kept signed so the pad and loop arithmetic in the buffer functions stays
// in the same int32_t type as the lengths they receive; each block is handed to BfBlock, which
// reads it as two 32-bit big-endian halves.
constexpr int32_t kBlock = static_cast<int32_t>(COS_CRYPTO_BLOCK);

// ---- Blowfish initial tables ----

constexpr uint32_t kBfInitP[18] = {
    0x243F6A88, 0x85A308D3, 0x13198A2E, 0x03707344, 0xA4093822, 0x299F31D0,
    0x082EFA98, 0xEC4E6C89, 0x452821E6, 0x38D01377, 0xBE5466CF, 0x34E90C6C,
    0xC0AC29B7, 0xC97C50DD, 0x3F84D5B5, 0xB5470917, 0x9216D5D9, 0x8979FB1B,
};
// First of the four 256-entry S-boxes that Bf_SetKey copies into every context before key mixing
// overwrites them; the constexpr tables themselves are never changed, so contexts made one after
// another start from the same state.
constexpr uint32_t kBfInitS0[256] = {
    0xD1310BA6, 0x98DFB5AC, 0x2FFD72DB, 0xD01ADFB7, 0xB8E1AFED, 0x6A267E96,
    0xBA7C9045, 0xF12C7F99, 0x24A19947, 0xB3916CF7, 0x0801F2E2, 0x858EFC16,
    0x636920D8, 0x71574E69, 0xA458FEA3, 0xF4933D7E, 0x0D95748F, 0x728EB658,
    0x718BCD58, 0x82154AEE, 0x7B54A41D, 0xC25A59B5, 0x9C30D539, 0x2AF26013,
    0xC5D1B023, 0x286085F0, 0xCA417918, 0xB8DB38EF, 0x8E79DCB0, 0x603A180E,
    0x6C9E0E8B, 0xB01E8A3E, 0xD71577C1, 0xBD314B27, 0x78AF2FDA, 0x55605C60,
    0xE65525F3, 0xAA55AB94, 0x57489862, 0x63E81440, 0x55CA396A, 0x2AAB10B6,
    0xB4CC5C34, 0x1141E8CE, 0xA15486AF, 0x7C72E993, 0xB3EE1411, 0x636FBC2A,
    0x2BA9C55D, 0x741831F6, 0xCE5C3E16, 0x9B87931E, 0xAFD6BA33, 0x6C24CF5C,
    0x7A325381, 0x28958677, 0x3B8F4898, 0x6B4BB9AF, 0xC4BFE81B, 0x66282193,
    0x61D809CC, 0xFB21A991, 0x487CAC60, 0x5DEC8032, 0xEF845D5D, 0xE98575B1,
    0xDC262302, 0xEB651B88, 0x23893E81, 0xD396ACC5, 0x0F6D6FF3, 0x83F44239,
    0x2E0B4482, 0xA4842004, 0x69C8F04A, 0x9E1F9B5E, 0x21C66842, 0xF6E96C9A,
    0x670C9C61, 0xABD388F0, 0x6A51A0D2, 0xD8542F68, 0x960FA728, 0xAB5133A3,
    0x6EEF0B6C, 0x137A3BE4, 0xBA3BF050, 0x7EFB2A98, 0xA1F1651D, 0x39AF0176,
    0x66CA593E, 0x82430E88, 0x8CEE8619, 0x456F9FB4, 0x7D84A5C3, 0x3B8B5EBE,
    0xE06F75D8, 0x85C12073, 0x401A449F, 0x56C16AA6, 0x4ED3AA62, 0x363F7706,
    0x1BFEDF72, 0x429B023D, 0x37D0D724, 0xD00A1248, 0xDB0FEAD3, 0x49F1C09B,
    0x075372C9, 0x80991B7B, 0x25D479D8, 0xF6E8DEF7, 0xE3FE501A, 0xB6794C3B,
    0x976CE0BD, 0x04C006BA, 0xC1A94FB6, 0x409F60C4, 0x5E5C9EC2, 0x196A2463,
    0x68FB6FAF, 0x3E6C53B5, 0x1339B2EB, 0x3B52EC6F, 0x6DFC511F, 0x9B30952C,
    0xCC814544, 0xAF5EBD09, 0xBEE3D004, 0xDE334AFD, 0x660F2807, 0x192E4BB3,
    0xC0CBA857, 0x45C8740F, 0xD20B5F39, 0xB9D3FBDB, 0x5579C0BD, 0x1A60320A,
    0xD6A100C6, 0x402C7279, 0x679F25FE, 0xFB1FA3CC, 0x8EA5E9F8, 0xDB3222F8,
    0x3C7516DF, 0xFD616B15, 0x2F501EC8, 0xAD0552AB, 0x323DB5FA, 0xFD238760,
    0x53317B48, 0x3E00DF82, 0x9E5C57BB, 0xCA6F8CA0, 0x1A87562E, 0xDF1769DB,
    0xD542A8F6, 0x287EFFC3, 0xAC6732C6, 0x8C4F5573, 0x695B27B0, 0xBBCA58C8,
    0xE1FFA35D, 0xB8F011A0, 0x10FA3D98, 0xFD2183B8, 0x4AFCB56C, 0x2DD1D35B,
    0x9A53E479, 0xB6F84565, 0xD28E49BC, 0x4BFB9790, 0xE1DDF2DA, 0xA4CB7E33,
    0x62FB1341, 0xCEE4C6E8, 0xEF20CADA, 0x36774C01, 0xD07E9EFE, 0x2BF11FB4,
    0x95DBDA4D, 0xAE909198, 0xEAAD8E71, 0x6B93D5A0, 0xD08ED1D0, 0xAFC725E0,
    0x8E3C5B2F, 0x8E7594B7, 0x8FF6E2FB, 0xF2122B64, 0x8888B812, 0x900DF01C,
    0x4FAD5EA0, 0x688FC31C, 0xD1CFF191, 0xB3A8C1AD, 0x2F2F2218, 0xBE0E1777,
    0xEA752DFE, 0x8B021FA1, 0xE5A0CC0F, 0xB56F74E8, 0x18ACF3D6, 0xCE89E299,
    0xB4A84FE0, 0xFD13E0B7, 0x7CC43B81, 0xD2ADA8D9, 0x165FA266, 0x80957705,
    0x93CC7314, 0x211A1477, 0xE6AD2065, 0x77B5FA86, 0xC75442F5, 0xFB9D35CF,
    0xEBCDAF0C, 0x7B3E89A0, 0xD6411BD3, 0xAE1E7E49, 0x00250E2D, 0x2071B35E,
    0x226800BB, 0x57B8E0AF, 0x2464369B, 0xF009B91E, 0x5563911D, 0x59DFA6AA,
    0x78C14389, 0xD95A537F, 0x207D5BA2, 0x02E5B9C5, 0x83260376, 0x6295CFA9,
    0x11C81968, 0x4E734A41, 0xB3472DCA, 0x7B14A94A, 0x1B510052, 0x9A532915,
    0xD60F573F, 0xBC9BC6E4, 0x2B60A476, 0x81E67400, 0x08BA6FB5, 0x571BE91F,
    0xF296EC6B, 0x2A0DD915, 0xB6636521, 0xE7B9F9B6, 0xFF34052E, 0xC5855664,
    0x53B02D5D, 0xA99F8FA1, 0x08BA4799, 0x6E85076A,
};
constexpr uint32_t kBfInitS1[256] = {
    0x4B7A70E9, 0xB5B32944, 0xDB75092E, 0xC4192623, 0xAD6EA6B0, 0x49A7DF7D,
    0x9CEE60B8, 0x8FEDB266, 0xECAA8C71, 0x699A17FF, 0x5664526C, 0xC2B19EE1,
    0x193602A5, 0x75094C29, 0xA0591340, 0xE4183A3E, 0x3F54989A, 0x5B429D65,
    0x6B8FE4D6, 0x99F73FD6, 0xA1D29C07, 0xEFE830F5, 0x4D2D38E6, 0xF0255DC1,
    0x4CDD2086, 0x8470EB26, 0x6382E9C6, 0x021ECC5E, 0x09686B3F, 0x3EBAEFC9,
    0x3C971814, 0x6B6A70A1, 0x687F3584, 0x52A0E286, 0xB79C5305, 0xAA500737,
    0x3E07841C, 0x7FDEAE5C, 0x8E7D44EC, 0x5716F2B8, 0xB03ADA37, 0xF0500C0D,
    0xF01C1F04, 0x0200B3FF, 0xAE0CF51A, 0x3CB574B2, 0x25837A58, 0xDC0921BD,
    0xD19113F9, 0x7CA92FF6, 0x94324773, 0x22F54701, 0x3AE5E581, 0x37C2DADC,
    0xC8B57634, 0x9AF3DDA7, 0xA9446146, 0x0FD0030E, 0xECC8C73E, 0xA4751E41,
    0xE238CD99, 0x3BEA0E2F, 0x3280BBA1, 0x183EB331, 0x4E548B38, 0x4F6DB908,
    0x6F420D03, 0xF60A04BF, 0x2CB81290, 0x24977C79, 0x5679B072, 0xBCAF89AF,
    0xDE9A771F, 0xD9930810, 0xB38BAE12, 0xDCCF3F2E, 0x5512721F, 0x2E6B7124,
    0x501ADDE6, 0x9F84CD87, 0x7A584718, 0x7408DA17, 0xBC9F9ABC, 0xE94B7D8C,
    0xEC7AEC3A, 0xDB851DFA, 0x63094366, 0xC464C3D2, 0xEF1C1847, 0x3215D908,
    0xDD433B37, 0x24C2BA16, 0x12A14D43, 0x2A65C451, 0x50940002, 0x133AE4DD,
    0x71DFF89E, 0x10314E55, 0x81AC77D6, 0x5F11199B, 0x043556F1, 0xD7A3C76B,
    0x3C11183B, 0x5924A509, 0xF28FE6ED, 0x97F1FBFA, 0x9EBABF2C, 0x1E153C6E,
    0x86E34570, 0xEAE96FB1, 0x860E5E0A, 0x5A3E2AB3, 0x771FE71C, 0x4E3D06FA,
    0x2965DCB9, 0x99E71D0F, 0x803E89D6, 0x5266C825, 0x2E4CC978, 0x9C10B36A,
    0xC6150EBA, 0x94E2EA78, 0xA5FC3C53, 0x1E0A2DF4, 0xF2F74EA7, 0x361D2B3D,
    0x1939260F, 0x19C27960, 0x5223A708, 0xF71312B6, 0xEBADFE6E, 0xEAC31F66,
    0xE3BC4595, 0xA67BC883, 0xB17F37D1, 0x018CFF28, 0xC332DDEF, 0xBE6C5AA5,
    0x65582185, 0x68AB9802, 0xEECEA50F, 0xDB2F953B, 0x2AEF7DAD, 0x5B6E2F84,
    0x1521B628, 0x29076170, 0xECDD4775, 0x619F1510, 0x13CCA830, 0xEB61BD96,
    0x0334FE1E, 0xAA0363CF, 0xB5735C90, 0x4C70A239, 0xD59E9E0B, 0xCBAADE14,
    0xEECC86BC, 0x60622CA7, 0x9CAB5CAB, 0xB2F3846E, 0x648B1EAF, 0x19BDF0CA,
    0xA02369B9, 0x655ABB50, 0x40685A32, 0x3C2AB4B3, 0x319EE9D5, 0xC021B8F7,
    0x9B540B19, 0x875FA099, 0x95F7997E, 0x623D7DA8, 0xF837889A, 0x97E32D77,
    0x11ED935F, 0x16681281, 0x0E358829, 0xC7E61FD6, 0x96DEDFA1, 0x7858BA99,
    0x57F584A5, 0x1B227263, 0x9B83C3FF, 0x1AC24696, 0xCDB30AEB, 0x532E3054,
    0x8FD948E4, 0x6DBC3128, 0x58EBF2EF, 0x34C6FFEA, 0xFE28ED61, 0xEE7C3C73,
    0x5D4A14D9, 0xE864B7E3, 0x42105D14, 0x203E13E0, 0x45EEE2B6, 0xA3AAABEA,
    0xDB6C4F15, 0xFACB4FD0, 0xC742F442, 0xEF6ABBB5, 0x654F3B1D, 0x41CD2105,
    0xD81E799E, 0x86854DC7, 0xE44B476A, 0x3D816250, 0xCF62A1F2, 0x5B8D2646,
    0xFC8883A0, 0xC1C7B6A3, 0x7F1524C3, 0x69CB7492, 0x47848A0B, 0x5692B285,
    0x095BBF00, 0xAD19489D, 0x1462B174, 0x23820E00, 0x58428D2A, 0x0C55F5EA,
    0x1DADF43E, 0x233F7061, 0x3372F092, 0x8D937E41, 0xD65FECF1, 0x6C223BDB,
    0x7CDE3759, 0xCBEE7460, 0x4085F2A7, 0xCE77326E, 0xA6078084, 0x19F8509E,
    0xE8EFD855, 0x61D99735, 0xA969A7AA, 0xC50C06C2, 0x5A04ABFC, 0x800BCADC,
    0x9E447A2E, 0xC3453484, 0xFDD56705, 0x0E1E9EC9, 0xDB73DBD3, 0x105588CD,
    0x675FDA79, 0xE3674340, 0xC5C43465, 0x713E38D8, 0x3D28F89E, 0xF16DFF20,
    0x153E21E7, 0x8FB03D4A, 0xE6E39F2B, 0xDB83ADF7,
};
constexpr uint32_t kBfInitS2[256] = {
    0xE93D5A68, 0x948140F7, 0xF64C261C, 0x94692934, 0x411520F7, 0x7602D4F7,
    0xBCF46B2E, 0xD4A20068, 0xD4082471, 0x3320F46A, 0x43B7D4B7, 0x500061AF,
    0x1E39F62E, 0x97244546, 0x14214F74, 0xBF8B8840, 0x4D95FC1D, 0x96B591AF,
    0x70F4DDD3, 0x66A02F45, 0xBFBC09EC, 0x03BD9785, 0x7FAC6DD0, 0x31CB8504,
    0x96EB27B3, 0x55FD3941, 0xDA2547E6, 0xABCA0A9A, 0x28507825, 0x530429F4,
    0x0A2C86DA, 0xE9B66DFB, 0x68DC1462, 0xD7486900, 0x680EC0A4, 0x27A18DEE,
    0x4F3FFEA2, 0xE887AD8C, 0xB58CE006, 0x7AF4D6B6, 0xAACE1E7C, 0xD3375FEC,
    0xCE78A399, 0x406B2A42, 0x20FE9E35, 0xD9F385B9, 0xEE39D7AB, 0x3B124E8B,
    0x1DC9FAF7, 0x4B6D1856, 0x26A36631, 0xEAE397B2, 0x3A6EFA74, 0xDD5B4332,
    0x6841E7F7, 0xCA7820FB, 0xFB0AF54E, 0xD8FEB397, 0x454056AC, 0xBA489527,
    0x55533A3A, 0x20838D87, 0xFE6BA9B7, 0xD096954B, 0x55A867BC, 0xA1159A58,
    0xCCA92963, 0x99E1DB33, 0xA62A4A56, 0x3F3125F9, 0x5EF47E1C, 0x9029317C,
    0xFDF8E802, 0x04272F70, 0x80BB155C, 0x05282CE3, 0x95C11548, 0xE4C66D22,
    0x48C1133F, 0xC70F86DC, 0x07F9C9EE, 0x41041F0F, 0x404779A4, 0x5D886E17,
    0x325F51EB, 0xD59BC0D1, 0xF2BCC18F, 0x41113564, 0x257B7834, 0x602A9C60,
    0xDFF8E8A3, 0x1F636C1B, 0x0E12B4C2, 0x02E1329E, 0xAF664FD1, 0xCAD18115,
    0x6B2395E0, 0x333E92E1, 0x3B240B62, 0xEEBEB922, 0x85B2A20E, 0xE6BA0D99,
    0xDE720C8C, 0x2DA2F728, 0xD0127845, 0x95B794FD, 0x647D0862, 0xE7CCF5F0,
    0x5449A36F, 0x877D48FA, 0xC39DFD27, 0xF33E8D1E, 0x0A476341, 0x992EFF74,
    0x3A6F6EAB, 0xF4F8FD37, 0xA812DC60, 0xA1EBDDF8, 0x991BE14C, 0xDB6E6B0D,
    0xC67B5510, 0x6D672C37, 0x2765D43B, 0xDCD0E804, 0xF1290DC7, 0xCC00FFA3,
    0xB5390F92, 0x690FED0B, 0x667B9FFB, 0xCEDB7D9C, 0xA091CF0B, 0xD9155EA3,
    0xBB132F88, 0x515BAD24, 0x7B9479BF, 0x763BD6EB, 0x37392EB3, 0xCC115979,
    0x8026E297, 0xF42E312D, 0x6842ADA7, 0xC66A2B3B, 0x12754CCC, 0x782EF11C,
    0x6A124237, 0xB79251E7, 0x06A1BBE6, 0x4BFB6350, 0x1A6B1018, 0x11CAEDFA,
    0x3D25BDD8, 0xE2E1C3C9, 0x44421659, 0x0A121386, 0xD90CEC6E, 0xD5ABEA2A,
    0x64AF674E, 0xDA86A85F, 0xBEBFE988, 0x64E4C3FE, 0x9DBC8057, 0xF0F7C086,
    0x60787BF8, 0x6003604D, 0xD1FD8346, 0xF6381FB0, 0x7745AE04, 0xD736FCCC,
    0x83426B33, 0xF01EAB71, 0xB0804187, 0x3C005E5F, 0x77A057BE, 0xBDE8AE24,
    0x55464299, 0xBF582E61, 0x4E58F48F, 0xF2DDFDA2, 0xF474EF38, 0x8789BDC2,
    0x5366F9C3, 0xC8B38E74, 0xB475F255, 0x46FCD9B9, 0x7AEB2661, 0x8B1DDF84,
    0x846A0E79, 0x915F95E2, 0x466E598E, 0x20B45770, 0x8CD55591, 0xC902DE4C,
    0xB90BACE1, 0xBB8205D0, 0x11A86248, 0x7574A99E, 0xB77F19B6, 0xE0A9DC09,
    0x662D09A1, 0xC4324633, 0xE85A1F02, 0x09F0BE8C, 0x4A99A025, 0x1D6EFE10,
    0x1AB93D1D, 0x0BA5A4DF, 0xA186F20F, 0x2868F169, 0xDCB7DA83, 0x573906FE,
    0xA1E2CE9B, 0x4FCD7F52, 0x50115E01, 0xA70683FA, 0xA002B5C4, 0x0DE6D027,
    0x9AF88C27, 0x773F8641, 0xC3604C06, 0x61A806B5, 0xF0177A28, 0xC0F586E0,
    0x006058AA, 0x30DC7D62, 0x11E69ED7, 0x2338EA63, 0x53C2DD94, 0xC2C21634,
    0xBBCBEE56, 0x90BCB6DE, 0xEBFC7DA1, 0xCE591D76, 0x6F05E409, 0x4B7C0188,
    0x39720A3D, 0x7C927C24, 0x86E3725F, 0x724D9DB9, 0x1AC15BB4, 0xD39EB8FC,
    0xED545578, 0x08FCA5B5, 0xD83D7CD3, 0x4DAD0FC4, 0x1E50EF5E, 0xB161E6F8,
    0xA28514D9, 0x6C51133C, 0x6FD5C7E7, 0x56E14EC4, 0x362ABFCE, 0xDDC6C837,
    0xD79A3234, 0x92638212, 0x670EFA8E, 0x406000E0,
};
constexpr uint32_t kBfInitS3[256] = {
    0x3A39CE37, 0xD3FAF5CF, 0xABC27737, 0x5AC52D1B, 0x5CB0679E, 0x4FA33742,
    0xD3822740, 0x99BC9BBE, 0xD5118E9D, 0xBF0F7315, 0xD62D1C7E, 0xC700C47B,
    0xB78C1B6B, 0x21A19045, 0xB26EB1BE, 0x6A366EB4, 0x5748AB2F, 0xBC946E79,
    0xC6A376D2, 0x6549C2C8, 0x530FF8EE, 0x468DDE7D, 0xD5730A1D, 0x4CD04DC6,
    0x2939BBDB, 0xA9BA4650, 0xAC9526E8, 0xBE5EE304, 0xA1FAD5F0, 0x6A2D519A,
    0x63EF8CE2, 0x9A86EE22, 0xC089C2B8, 0x43242EF6, 0xA51E03AA, 0x9CF2D0A4,
    0x83C061BA, 0x9BE96A4D, 0x8FE51550, 0xBA645BD6, 0x2826A2F9, 0xA73A3AE1,
    0x4BA99586, 0xEF5562E9, 0xC72FEFD3, 0xF752F7DA, 0x3F046F69, 0x77FA0A59,
    0x80E4A915, 0x87B08601, 0x9B09E6AD, 0x3B3EE593, 0xE990FD5A, 0x9E34D797,
    0x2CF0B7D9, 0x022B8B51, 0x96D5AC3A, 0x017DA67D, 0xD1CF3ED6, 0x7C7D2D28,
    0x1F9F25CF, 0xADF2B89B, 0x5AD6B472, 0x5A88F54C, 0xE029AC71, 0xE019A5E6,
    0x47B0ACFD, 0xED93FA9B, 0xE8D3C48D, 0x283B57CC, 0xF8D56629, 0x79132E28,
    0x785F0191, 0xED756055, 0xF7960E44, 0xE3D35E8C, 0x15056DD4, 0x88F46DBA,
    0x03A16125, 0x0564F0BD, 0xC3EB9E15, 0x3C9057A2, 0x97271AEC, 0xA93A072A,
    0x1B3F6D9B, 0x1E6321F5, 0xF59C66FB, 0x26DCF319, 0x7533D928, 0xB155FDF5,
    0x03563482, 0x8ABA3CBB, 0x28517711, 0xC20AD9F8, 0xABCC5167, 0xCCAD925F,
    0x4DE81751, 0x3830DC8E, 0x379D5862, 0x9320F991, 0xEA7A90C2, 0xFB3E7BCE,
    0x5121CE64, 0x774FBE32, 0xA8B6E37E, 0xC3293D46, 0x48DE5369, 0x6413E680,
    0xA2AE0810, 0xDD6DB224, 0x69852DFD, 0x09072166, 0xB39A460A, 0x6445C0DD,
    0x586CDECF, 0x1C20C8AE, 0x5BBEF7DD, 0x1B588D40, 0xCCD2017F, 0x6BB4E3BB,
    0xDDA26A7E, 0x3A59FF45, 0x3E350A44, 0xBCB4CDD5, 0x72EACEA8, 0xFA6484BB,
    0x8D6612AE, 0xBF3C6F47, 0xD29BE463, 0x542F5D9E, 0xAEC2771B, 0xF64E6370,
    0x740E0D8D, 0xE75B1357, 0xF8721671, 0xAF537D5D, 0x4040CB08, 0x4EB4E2CC,
    0x34D2466A, 0x0115AF84, 0xE1B00428, 0x95983A1D, 0x06B89FB4, 0xCE6EA048,
    0x6F3F3B82, 0x3520AB82, 0x011A1D4B, 0x277227F8, 0x611560B1, 0xE7933FDC,
    0xBB3A792B, 0x344525BD, 0xA08839E1, 0x51CE794B, 0x2F32C9B7, 0xA01FBAC9,
    0xE01CC87E, 0xBCC7D1F6, 0xCF0111C3, 0xA1E8AAC7, 0x1A908749, 0xD44FBD9A,
    0xD0DADECB, 0xD50ADA38, 0x0339C32A, 0xC6913667, 0x8DF9317C, 0xE0B12B4F,
    0xF79E59B7, 0x43F5BB3A, 0xF2D519FF, 0x27D9459C, 0xBF97222C, 0x15E6FC2A,
    0x0F91FC71, 0x9B941525, 0xFAE59361, 0xCEB69CEB, 0xC2A86459, 0x12BAA8D1,
    0xB6C1075E, 0xE3056A0C, 0x10D25065, 0xCB03A442, 0xE0EC6E0E, 0x1698DB3B,
    0x4C98A0BE, 0x3278E964, 0x9F1F9532, 0xE0D392DF, 0xD3A0342B, 0x8971F21E,
    0x1B0A7441, 0x4BA3348C, 0xC5BE7120, 0xC37632D8, 0xDF359F8D, 0x9B992F2E,
    0xE60B6F47, 0x0FE3F11D, 0xE54CDA54, 0x1EDAD891, 0xCE6279CF, 0xCD3E7E6F,
    0x1618B166, 0xFD2C1D05, 0x848FD2C5, 0xF6FB2299, 0xF523F357, 0xA6327623,
    0x93A83531, 0x56CCCD02, 0xACF08162, 0x5A75EBB5, 0x6E163697, 0x88D273CC,
    0xDE966292, 0x81B949D0, 0x4C50901B, 0x71C65614, 0xE6C6C7BD, 0x327A140A,
    0x45E1D006, 0xC3F27B9A, 0xC9AA53FD, 0x62A80F00, 0xBB25BFE2, 0x35BDD2F6,
    0x71126905, 0xB2040222, 0xB6CBCF7C, 0xCD769C2B, 0x53113EC0, 0x1640E3D3,
    0x38ABBD60, 0x2547ADF0, 0xBA38209C, 0xF746CE76, 0x77AFA1C5, 0x20756060,
    0x85CBFE4E, 0x8AE88DD8, 0x7AAAF9B0, 0x4CF9AA7E, 0x1948C25C, 0x02FB8A8C,
    0x01C36AE4, 0xD6EBE1F9, 0x90D4F869, 0xA65CDEA0, 0x3F09252D, 0xC208E69F,
    0xB74E6132, 0xCE77E25B, 0x578FDFE3, 0x3AC372E6,
};

// Lets Bf_SetKey copy the four boxes in one loop instead of naming each table.
constexpr const uint32_t *kBfInitS[4] = {kBfInitS0, kBfInitS1, kBfInitS2, kBfInitS3};

// Big-endian load: byte 0 becomes the top byte, so a block's layout in memory or on disk does not
// depend on the host's byte order; bytes 12 34 56 78 give 0x12345678.
inline uint32_t LoadBe32(const unsigned char *p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}
// Inverse of LoadBe32: the top byte goes to p[0], and each cast keeps only the low 8 bits of the
// shifted value.
inline void StoreBe32(unsigned char *p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}
// The first four bytes become the upper half, so bit 1 of a DES block in the standard's numbering
// is bit 63 of the value.
inline uint64_t LoadBe64(const unsigned char *p) {
    return (static_cast<uint64_t>(LoadBe32(p)) << 32) | LoadBe32(p + 4);
}
inline void StoreBe64(unsigned char *p, uint64_t v) {
    StoreBe32(p, static_cast<uint32_t>(v >> 32));
    StoreBe32(p + 4, static_cast<uint32_t>(v));
}

// Blowfish round function: the top byte of x indexes box 0 and the low byte box 3; the additions
// wrap modulo 2^32 because they are done in uint32_t.
inline uint32_t BfF(const stru_COS_CRYPTO *c, uint32_t x) {
    return ((c->stBf.auiS[0][x >> 24] + c->stBf.auiS[1][(x >> 16) & 0xFF]) ^ c->stBf.auiS[2][(x >> 8) & 0xFF]) +
           c->stBf.auiS[3][x & 0xFF];
}

// The two rounds written out; the swap after the last round is undone by
// naming, so P[2] meets the right half and P[3] the left one.
inline void BfEncr(const stru_COS_CRYPTO *c, uint32_t &l, uint32_t &r) {
    const uint32_t *p = c->stBf.auiP;
    l ^= p[0];
    r ^= BfF(c, l);
    r ^= p[1];
    l ^= BfF(c, r);
    const uint32_t t = l;
    l = r ^ p[3];
    r = t ^ p[2];
}
// BfEncr's steps run backwards with the same F and the P entries taken in the order 3, 2, 0, 1
// roles swapped, so deciphering an enciphered pair under the same context restores both halves
// exactly.
inline void BfDecr(const stru_COS_CRYPTO *c, uint32_t &l, uint32_t &r) {
    const uint32_t *p = c->stBf.auiP;
    l ^= p[3];
    r ^= BfF(c, l);
    r ^= p[2];
    l ^= BfF(c, r);
    const uint32_t t = l;
    l = r ^ p[0];
    r = t ^ p[1];
}

// ---- DES tables of FIPS 46-3 (bit 1 is the most significant) ----

constexpr uint8_t kDesIp[64] = {
    58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
    62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
    57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
    61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7,
};
// P permutation: output bit i+1 of the round function takes bit kDesP[i] of the S-box output;
// MakeDesSp applies it once per S-box entry.
constexpr uint8_t kDesP[32] = {
    16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
    2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25,
};
// PC-1: the bits numbered 8, 16, ..., 64 appear nowhere here, so those eight key bits have no
// effect on the schedule; the first 28 entries build C and the last 28 build D.
constexpr uint8_t kDesPc1[56] = {
    57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
    10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
    63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
    14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4,
};
// PC-2 picks 48 of the 56 C/D bits, numbered 1..56 from the top of C, to form one round key.
constexpr uint8_t kDesPc2[48] = {
    14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10,
    23, 19, 12, 4,  26, 8,  16, 7,  27, 20, 13, 2,
    41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48,
    44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32,
};
// The shifts add up to 28, so after the sixteenth round C and D are back where PC-1 left them.
constexpr uint8_t kDesShifts[COS_DES_ROUNDS] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
// Indexed [box][row][col]; MakeDesSp builds the row from the outer two bits of a 6-bit group and
// the column from the inner four.
constexpr uint8_t kDesSbox[8][4][16] = {
    {
        {14,  4, 13,  1,  2, 15, 11,  8,  3, 10,  6, 12,  5,  9,  0,  7},
        { 0, 15,  7,  4, 14,  2, 13,  1, 10,  6, 12, 11,  9,  5,  3,  8},
        { 4,  1, 14,  8, 13,  6,  2, 11, 15, 12,  9,  7,  3, 10,  5,  0},
        {15, 12,  8,  2,  4,  9,  1,  7,  5, 11,  3, 14, 10,  0,  6, 13},
    },
    {
        {15,  1,  8, 14,  6, 11,  3,  4,  9,  7,  2, 13, 12,  0,  5, 10},
        { 3, 13,  4,  7, 15,  2,  8, 14, 12,  0,  1, 10,  6,  9, 11,  5},
        { 0, 14,  7, 11, 10,  4, 13,  1,  5,  8, 12,  6,  9,  3,  2, 15},
        {13,  8, 10,  1,  3, 15,  4,  2, 11,  6,  7, 12,  0,  5, 14,  9},
    },
    {
        {10,  0,  9, 14,  6,  3, 15,  5,  1, 13, 12,  7, 11,  4,  2,  8},
        {13,  7,  0,  9,  3,  4,  6, 10,  2,  8,  5, 14, 12, 11, 15,  1},
        {13,  6,  4,  9,  8, 15,  3,  0, 11,  1,  2, 12,  5, 10, 14,  7},
        { 1, 10, 13,  0,  6,  9,  8,  7,  4, 15, 14,  3, 11,  5,  2, 12},
    },
    {
        { 7, 13, 14,  3,  0,  6,  9, 10,  1,  2,  8,  5, 11, 12,  4, 15},
        {13,  8, 11,  5,  6, 15,  0,  3,  4,  7,  2, 12,  1, 10, 14,  9},
        {10,  6,  9,  0, 12, 11,  7, 13, 15,  1,  3, 14,  5,  2,  8,  4},
        { 3, 15,  0,  6, 10,  1, 13,  8,  9,  4,  5, 11, 12,  7,  2, 14},
    },
    {
        { 2, 12,  4,  1,  7, 10, 11,  6,  8,  5,  3, 15, 13,  0, 14,  9},
        {14, 11,  2, 12,  4,  7, 13,  1,  5,  0, 15, 10,  3,  9,  8,  6},
        { 4,  2,  1, 11, 10, 13,  7,  8, 15,  9, 12,  5,  6,  3,  0, 14},
        {11,  8, 12,  7,  1, 14,  2, 13,  6, 15,  0,  9, 10,  4,  5,  3},
    },
    {
        {12,  1, 10, 15,  9,  2,  6,  8,  0, 13,  3,  4, 14,  7,  5, 11},
        {10, 15,  4,  2,  7, 12,  9,  5,  6,  1, 13, 14,  0, 11,  3,  8},
        { 9, 14, 15,  5,  2,  8, 12,  3,  7,  0,  4, 10,  1, 13, 11,  6},
        { 4,  3,  2, 12,  9,  5, 15, 10, 11, 14,  1,  7,  6,  0,  8, 13},
    },
    {
        { 4, 11,  2, 14, 15,  0,  8, 13,  3, 12,  9,  7,  5, 10,  6,  1},
        {13,  0, 11,  7,  4,  9,  1, 10, 14,  3,  5, 12,  2, 15,  8,  6},
        { 1,  4, 11, 13, 12,  3,  7, 14, 10, 15,  6,  8,  0,  5,  9,  2},
        { 6, 11, 13,  8,  1,  4, 10,  7,  9,  5,  0, 15, 14,  2,  3, 12},
    },
    {
        {13,  2,  8,  4,  6, 15, 11,  1, 10,  9,  3, 14,  5,  0, 12,  7},
        { 1, 15, 13,  8, 10,  3,  7,  4, 12,  5,  6, 11,  0, 14,  9,  2},
        { 7, 11,  4,  1,  9, 12, 14,  2,  0,  6, 10, 13, 15,  3,  5,  8},
        { 2,  1, 14,  7,  4, 10,  8, 13, 15, 12,  9,  0,  3,  5,  6, 11},
    },
};

// Byte-wise permutation tables: the permuted block is the OR of one entry
// per input byte.
using DesByteTable = std::array<std::array<uint64_t, 256>, 8>;

// Expands IP (or its inverse when inverse is true) into eight 256-entry tables so that permuting a
// block takes eight lookups and ORs instead of 64 bit moves.
constexpr DesByteTable MakeDesByteTable(bool inverse) {
    uint8_t map[64] = {};  // output bit i+1 takes input bit map[i]
    for (int i = 0; i < 64; ++i) {
        if (inverse) {
            // The inverse moves each bit back: IP sends input bit kDesIp[i] to output bit i+1, so
            // FP sends input bit i+1 to output bit kDesIp[i].
            map[kDesIp[i] - 1] = static_cast<uint8_t>(i + 1);
        } else {
            map[i] = kDesIp[i];
        }
    }
    DesByteTable t{};
    for (int i = 0; i < 64; ++i) {
        // Input bit in (0-based) lives in byte in/8 at bit 7 - in%8 of that byte; e.g. IP output
        // bit 1 takes input bit 58, so in = 57, byte 7, mask 0x40, and every t[7][x] with x & 0x40
        // gets bit 63 set.
        const int in = map[i] - 1;
        for (int x = 0; x < 256; ++x) {
            if ((x >> (7 - in % 8)) & 1) t[in / 8][x] |= uint64_t{1} << (63 - i);
        }
    }
    return t;
}
// Both tables are built at compile time, so no start-up step has to fill them before the first DES
// call.
constexpr DesByteTable kDesIpTab = MakeDesByteTable(false);
constexpr DesByteTable kDesFpTab = MakeDesByteTable(true);

// S-box i merged with P: the round function's contribution of 6-bit group i.
using DesSpTable = std::array<std::array<uint32_t, 64>, 8>;
// For each box and 6-bit group g, looks up the S-box, places its 4 bits where that box's output
// sits in the 32-bit word and applies P, so the round function ORs eight entries.
constexpr DesSpTable MakeDesSp() {
    DesSpTable t{};
    for (int box = 0; box < 8; ++box) {
        for (int g = 0; g < 64; ++g) {
            // The outer bits of g pick the row and the inner four the column; g = 33 (binary
            // 100001) gives row 3, column 0, and kDesSbox[0][3][0] = 15.
            const int row = ((g >> 4) & 2) | (g & 1);
            const int col = (g >> 1) & 0xF;
            // Box 0's nibble lands in bits 31..28 (bits 1..4 in the standard's numbering), box 7's
            // in bits 3..0; all other bits of pre stay zero, so each entry only carries its own
            // box's output.
            const uint32_t pre = static_cast<uint32_t>(kDesSbox[box][row][col]) << (28 - 4 * box);
            uint32_t out = 0;
            for (int i = 0; i < 32; ++i) {
                // Output bit i+1 is pre's bit kDesP[i]; for the g = 33 case above, the set bits
                // 1..4 land at output bits 9, 17, 23, 31, so t[0][33] = 0x00808202.
                if ((pre >> (32 - kDesP[i])) & 1) out |= uint32_t{1} << (31 - i);
            }
            t[box][g] = out;
        }
    }
    return t;
}
constexpr DesSpTable kDesSp = MakeDesSp();

// Byte b of v, counted from the top, indexes table b; each table covers only its byte's bits, so
// the OR of the eight entries is the whole permutation.
inline uint64_t DesPermute(const DesByteTable &t, uint64_t v) {
    uint64_t out = 0;
    for (int b = 0; b < 8; ++b) out |= t[b][(v >> (56 - 8 * b)) & 0xFF];
    return out;
}

// The & 31 keeps the right shift below 32 when n is 0, which would otherwise be undefined; DesF
// calls this only with 29 and 1.
inline uint32_t Rotl32(uint32_t x, unsigned n) { return (x << n) | (x >> ((32 - n) & 31)); }

// f(R, K): E is taken by rotation. Rotated left by 29, R holds the groups
// 1, 3, 5, 7 of E(R) in the low 6 bits of its bytes (3..0); rotated left by
// 1, the groups 2, 4, 6, 8.
inline uint32_t DesF(uint32_t r, const COS_DES_ROUNDKEY &k) {
    // k[0] holds round-key groups 1, 3, 5, 7 in its bytes as Des_SetKey packs them, matching the
    // groups of Rotl32(r, 29), so one XOR keys four groups at once.
    const uint32_t x = Rotl32(r, 29) ^ k[0];
    const uint32_t y = Rotl32(r, 1) ^ k[1];
    // Each 6-bit group is masked out of its byte and looked up in the merged S-box/P table for its
    // position; the eight ORed entries give f(R, K).
    return kDesSp[0][(x >> 24) & 0x3F] | kDesSp[2][(x >> 16) & 0x3F] | kDesSp[4][(x >> 8) & 0x3F] |
           kDesSp[6][x & 0x3F] | kDesSp[1][(y >> 24) & 0x3F] | kDesSp[3][(y >> 16) & 0x3F] |
           kDesSp[5][(y >> 8) & 0x3F] | kDesSp[7][y & 0x3F];
}

// Stages of 16 rounds between one IP and one FP. Between stages the halves
// change roles, as the output of one DES (R16 L16) is the next one's input.
void DesRun(const COS_DES_ROUNDKEY *ks, uint32_t stages, const unsigned char *in, unsigned char *out) {
    // One initial permutation per call, whatever the number of stages; the FP at the end of one
    // stage and the IP at the start of the next would cancel each other, so triple DES skips both.
    const uint64_t v = DesPermute(kDesIpTab, LoadBe64(in));
    uint32_t l = static_cast<uint32_t>(v >> 32);
    uint32_t r = static_cast<uint32_t>(v);
    for (uint32_t s = 0; s < stages; ++s) {
        if (s != 0) std::swap(l, r);
        // Two rounds per step with no swap: the first step writes the new right half into l and
        // the second into r, so after 16 rounds l holds L16 and r holds R16; ks advances 16
        // entries per stage, reading the schedule in order.
        for (uint32_t i = 0; i < COS_DES_ROUNDS; i += 2, ks += 2) {
            l ^= DesF(r, ks[0]);
            r ^= DesF(l, ks[1]);
        }
    }
    // The pre-output is R16 followed by L16, hence r in the upper half before the final
    // permutation.
    StoreBe64(out, DesPermute(kDesFpTab, (static_cast<uint64_t>(r) << 32) | l));
}

// DES decipherment is the same rounds with the round keys in reverse order; dst must not overlap
// src, since entries are read from the far end while writing from the near end.
void DesReverse(const COS_DES_ROUNDKEY *src, COS_DES_ROUNDKEY *dst) {
    for (uint32_t i = 0; i < COS_DES_ROUNDS; ++i) {
        dst[i][0] = src[COS_DES_ROUNDS - 1 - i][0];
        dst[i][1] = src[COS_DES_ROUNDS - 1 - i][1];
    }
}

// Copies a whole 16-round schedule unchanged, used for the stages of triple DES that encipher.
void DesCopy(const COS_DES_ROUNDKEY *src, COS_DES_ROUNDKEY *dst) {
    memcpy(dst, src, sizeof(COS_DES_ROUNDKEY) * COS_DES_ROUNDS);
}

// Only the buffer operations log; block operations on a NULL context or
// block do nothing.
bool BlockArgsOk(const stru_COS_CRYPTO *c, const unsigned char *b) { return c != nullptr && b != nullptr; }

// Works in place on 8 bytes at b; the caller has already checked c and b.
void BfBlock(COS_CRYPTO c, unsigned char *b, bool encrypt) {
    uint32_t l = LoadBe32(b);
    uint32_t r = LoadBe32(b + 4);
    if (encrypt) {
        BfEncr(c, l, r);
    } else {
        BfDecr(c, l, r);
    }
    StoreBe32(b, l);
    StoreBe32(b + 4, r);
}

}  // namespace

// ---- cores ----

void Bf_SetKey(COS_CRYPTO c, const unsigned char *pucKey, int32_t iKeyLen) {
    // Every call starts from the initial tables, so re-keying a context does not depend on its
    // previous key; iKeyLen must be above zero because the key index is taken modulo it, which
    // both callers check.
    for (uint32_t box = 0; box < 4; ++box) memcpy(c->stBf.auiS[box], kBfInitS[box], sizeof(c->stBf.auiS[box]));
    memset(c->stBf.auiP, 0, sizeof(c->stBf.auiP));
    int32_t j = 0;
    // Key bytes are read cyclically into 32-bit words; a 3-byte key 01 02 03 gives 0x01020301,
    // then 0x02030102, then 0x03010203, each XORed with the matching initial P entry.
    for (uint32_t i = 0; i < COS_BF_ROUNDS + 2; ++i) {
        uint32_t word = 0;
        for (int k = 0; k < 4; ++k) {
            word = (word << 8) | pucKey[j];
            j = (j + 1) % iKeyLen;
        }
        c->stBf.auiP[i] = kBfInitP[i] ^ word;
    }
    // Enciphering an all-zero pair and feeding each result back in replaces P first and then all
    // four boxes two entries at a time; later steps use the entries already replaced, so the order
    // of these loops is part of the key schedule.
    uint32_t l = 0;
    uint32_t r = 0;
    for (uint32_t i = 0; i < COS_BF_ROUNDS + 2; i += 2) {
        BfEncr(c, l, r);
        c->stBf.auiP[i] = l;
        c->stBf.auiP[i + 1] = r;
    }
    for (auto &box : c->stBf.auiS) {
        for (uint32_t i = 0; i < 256; i += 2) {
            BfEncr(c, l, r);
            box[i] = l;
            box[i + 1] = r;
        }
    }
}

// Plain pass-through for callers holding the two halves as words rather than as a byte block.
void Bf_Encrypt(const stru_COS_CRYPTO *pstCtx, uint32_t *puiLeft, uint32_t *puiRight) {
    BfEncr(pstCtx, *puiLeft, *puiRight);
}

void Bf_Decrypt(const stru_COS_CRYPTO *pstCtx, uint32_t *puiLeft, uint32_t *puiRight) {
    BfDecr(pstCtx, *puiLeft, *puiRight);
}

// Fills 16 round keys in the packed form DesF expects: per round, the 48 key bits split into eight
// 6-bit groups, odd-numbered groups in [0] and even-numbered in [1].
void Des_SetKey(COS_DES_ROUNDKEY *pastRoundKeys, const unsigned char *pucKey) {
    const uint64_t key = LoadBe64(pucKey);
    uint32_t c = 0;
    uint32_t d = 0;
    // C and D each collect 28 bits, bit n of the key being (key >> (64 - n)) & 1, the first PC-1
    // entry ending up as the top bit of each half.
    for (int i = 0; i < 28; ++i) {
        c = (c << 1) | static_cast<uint32_t>((key >> (64 - kDesPc1[i])) & 1);
        d = (d << 1) | static_cast<uint32_t>((key >> (64 - kDesPc1[i + 28])) & 1);
    }
    for (uint32_t round = 0; round < COS_DES_ROUNDS; ++round) {
        for (int s = 0; s < kDesShifts[round]; ++s) {
            // Rotation within 28 bits: the bit leaving position 27 re-enters at 0 and the mask
            // drops what moved above bit 27; c = 0x8000001 becomes 0x0000003.
            c = ((c << 1) | (c >> 27)) & 0x0FFFFFFF;
            d = ((d << 1) | (d >> 27)) & 0x0FFFFFFF;
        }
        // With C above D, bit n of the standard's 1..56 numbering is at position 56 - n, which the
        // PC-2 loop below reads.
        const uint64_t cd = (static_cast<uint64_t>(c) << 28) | d;  // bit 1 at position 55
        uint32_t groups[8] = {};
        for (int i = 0; i < 48; ++i) {
            const uint32_t bit = static_cast<uint32_t>((cd >> (56 - kDesPc2[i])) & 1);
            groups[i / 6] = (groups[i / 6] << 1) | bit;
        }
        // Groups 1, 3, 5, 7 (indices 0, 2, 4, 6) go to [0] to match Rotl32(r, 29) in DesF, and
        // groups 2, 4, 6, 8 to [1] to match Rotl32(r, 1).
        pastRoundKeys[round][0] = (groups[0] << 24) | (groups[2] << 16) | (groups[4] << 8) | groups[6];
        pastRoundKeys[round][1] = (groups[1] << 24) | (groups[3] << 16) | (groups[5] << 8) | groups[7];
    }
}

// Single DES is one stage; passing the reversed schedule deciphers.
void Des_CryptEcb(const COS_DES_ROUNDKEY *pastSchedule, const unsigned char *pucIn, unsigned char *pucOut) {
    DesRun(pastSchedule, 1, pucIn, pucOut);
}

// Three stages use 48 consecutive round keys; which of them encipher or decipher depends on how
// Cos_Des3SetKey3 laid the schedule out.
void Des3_CryptEcb(const COS_DES_ROUNDKEY *pastSchedule, const unsigned char *pucIn, unsigned char *pucOut) {
    DesRun(pastSchedule, 3, pucIn, pucOut);
}

// ---- per-cipher operations ----

void Cos_BfSetKey(COS_CRYPTO hCryptoCtx, const unsigned char *pucKey, int32_t iKeyLen) {
    // Unlike Cos_CreateCrypto, this checks silently; a context left unkeyed by an early return
    // keeps its previous schedule.
    if (hCryptoCtx == nullptr || pucKey == nullptr || iKeyLen <= 0) return;
    Bf_SetKey(hCryptoCtx, pucKey, iKeyLen);
}

void Cos_BfEncrBlock(COS_CRYPTO hCryptoCtx, unsigned char *pucBlock) {
    if (BlockArgsOk(hCryptoCtx, pucBlock)) BfBlock(hCryptoCtx, pucBlock, true);
}

void Cos_BfDecrBlock(COS_CRYPTO hCryptoCtx, unsigned char *pucBlock) {
    if (BlockArgsOk(hCryptoCtx, pucBlock)) BfBlock(hCryptoCtx, pucBlock, false);
}

// Builds the forward schedule and derives the decipherment schedule from it, so both stay matched
// for the same key.
void Cos_DesSetKey(COS_CRYPTO hCryptoCtx, const unsigned char *pucKey) {
    if (hCryptoCtx == nullptr || pucKey == nullptr) return;
    Des_SetKey(hCryptoCtx->stDes.astEnc, pucKey);
    DesReverse(hCryptoCtx->stDes.astEnc, hCryptoCtx->stDes.astDec);
}

void Cos_DesEncrBlock(COS_CRYPTO hCryptoCtx, unsigned char *pucBlock) {
    if (BlockArgsOk(hCryptoCtx, pucBlock)) Des_CryptEcb(hCryptoCtx->stDes.astEnc, pucBlock, pucBlock);
}

void Cos_DesDecrBlock(COS_CRYPTO hCryptoCtx, unsigned char *pucBlock) {
    if (BlockArgsOk(hCryptoCtx, pucBlock)) Des_CryptEcb(hCryptoCtx->stDes.astDec, pucBlock, pucBlock);
}

// Encipherment is encipher with K1, decipher with K2, encipher with K3; decipherment runs the
// inverse of each stage in the opposite order: decipher with K3, encipher with K2, decipher with
// K1.
void Cos_Des3SetKey3(COS_CRYPTO hCryptoCtx, const unsigned char *pucK1, const unsigned char *pucK2,
                     const unsigned char *pucK3) {
    if (hCryptoCtx == nullptr || pucK1 == nullptr || pucK2 == nullptr || pucK3 == nullptr) return;
    COS_DES_ROUNDKEY ks[3][COS_DES_ROUNDS];
    Des_SetKey(ks[0], pucK1);
    Des_SetKey(ks[1], pucK2);
    Des_SetKey(ks[2], pucK3);
    COS_DES_ROUNDKEY *enc = hCryptoCtx->stDes3.astEnc;
    COS_DES_ROUNDKEY *dec = hCryptoCtx->stDes3.astDec;
    DesCopy(ks[0], enc);
    // A reversed schedule makes that stage decipher, giving the middle step of the
    // encipher-decipher-encipher sequence.
    DesReverse(ks[1], enc + COS_DES_ROUNDS);
    DesCopy(ks[2], enc + 2 * COS_DES_ROUNDS);
    // The decipherment schedule starts with K3 reversed because K3's stage was the last one
    // applied when enciphering.
    DesReverse(ks[2], dec);
    DesCopy(ks[1], dec + COS_DES_ROUNDS);
    DesReverse(ks[0], dec + 2 * COS_DES_ROUNDS);
}

// Two-key form: K1 serves as the third key as well, so the result equals Cos_Des3SetKey3 with K1,
// K2, K1.
void Cos_Des3SetKey2(COS_CRYPTO hCryptoCtx, const unsigned char *pucK1, const unsigned char *pucK2) {
    Cos_Des3SetKey3(hCryptoCtx, pucK1, pucK2, pucK1);
}

void Cos_Des3EncrBlock(COS_CRYPTO hCryptoCtx, unsigned char *pucBlock) {
    if (BlockArgsOk(hCryptoCtx, pucBlock)) Des3_CryptEcb(hCryptoCtx->stDes3.astEnc, pucBlock, pucBlock);
}

void Cos_Des3DecrBlock(COS_CRYPTO hCryptoCtx, unsigned char *pucBlock) {
    if (BlockArgsOk(hCryptoCtx, pucBlock)) Des3_CryptEcb(hCryptoCtx->stDes3.astDec, pucBlock, pucBlock);
}

// ---- contexts ----

COS_CRYPTO Cos_CreateCrypto(const unsigned char *pucKey, int32_t iKeyLen, int32_t iType) {
    // A NULL key returns NULL; the length rules apply per type, and any type outside the three
    // passes the check.
    COS_CHECK_PTR_NULL(COS_LOGSTR, pucKey);
    // A Blowfish key of no bytes would cycle over nothing.
    if ((iType == EN_COS_CRYPTO_BF && iKeyLen <= 0) || (iType == EN_COS_CRYPTO_DES && iKeyLen < COS_DES_KEYLEN) ||
        (iType == EN_COS_CRYPTO_DES3 && iKeyLen < COS_DES3_KEYLEN)) {
        COS_LOG_ERR(COS_LOGSTR, "err param iKeyLen:%d", iKeyLen);
        return nullptr;
    }
    // One context type serves all three ciphers; only the schedule of the type it is created with
    // gets keyed, so later block calls must pass that same type.
    auto *pstCtx = static_cast<COS_CRYPTO>(COS_MALLOCCLR(sizeof(stru_COS_CRYPTO)));
    if (pstCtx == nullptr) {
        COS_LOG_CALLERR(COS_LOGSTR, "MALLOCCLR", COS_ERR_MEM);
        return nullptr;
    }
    switch (iType) {
        case EN_COS_CRYPTO_BF: Bf_SetKey(pstCtx, pucKey, iKeyLen); break;
        case EN_COS_CRYPTO_DES: Cos_DesSetKey(pstCtx, pucKey); break;
        case EN_COS_CRYPTO_DES3:
            // A triple-DES key is three single keys placed one after another, each COS_DES_KEYLEN
            // bytes long; bytes past the third key are ignored, as are bytes past the first for
            // single DES.
            Cos_Des3SetKey3(pstCtx, pucKey, pucKey + COS_DES_KEYLEN, pucKey + 2 * COS_DES_KEYLEN);
            break;
        default: break;  // no caller passes another type; the context stays zeroed
    }
    return pstCtx;
}

void Cos_DeleteCrypto(COS_CRYPTO hCryptoCtx) {
    COS_CHECK_PTR_VOID(COS_LOGSTR, hCryptoCtx);
    // The schedules are key material: clear them before the memory goes back.
    explicit_bzero(hCryptoCtx, sizeof(*hCryptoCtx));
    COS_FREE(hCryptoCtx);
}

// Enciphers in place after padding with spaces to a whole number of blocks; returns the padded
// length, or 0 when nothing was enciphered.
int32_t Cos_CryptoBF_Encr(COS_CRYPTO hCryptoCtx, unsigned char *pucBuf, int32_t iLen) {
    // A missing context or a length of zero or less returns 0 without a log entry, before the
    // buffer is looked at.
    if (hCryptoCtx == nullptr || iLen <= 0) return 0;
    COS_CHECK_PTR_RET(COS_LOGSTR, pucBuf, 0);
    // With a block of 8, a length of 13 gives (8 - 5) % 8 = 3 pad bytes and a total of 16; a
    // length of 16 gives (8 - 0) % 8 = 0.
    const int32_t pad = (kBlock - iLen % kBlock) % kBlock;
    // Rejects lengths whose padded total would not fit in int32_t; 2147483647 needs one pad byte
    // and is greater than 2147483647 - 1, so it returns 0.
    if (iLen > INT32_MAX - pad) {
        COS_LOG_ERR(COS_LOGSTR, "err param iLen:%d", iLen);
        return 0;
    }
    // The pad bytes are written past iLen, so the caller's buffer must hold up to one block less a
    // byte beyond the data; a pad of 0 writes nothing.
    memset(pucBuf + iLen, ' ', static_cast<size_t>(pad));
    const int32_t total = iLen + pad;
    for (int32_t off = 0; off < total; off += kBlock) BfBlock(hCryptoCtx, pucBuf + off, true);
    return total;
}

// Deciphers in place; the pad spaces are not removed, so the caller sees the text followed by
// them.
uint32_t Cos_CryptoBF_Decr(COS_CRYPTO hCryptoCtx, unsigned char *pucBuf, int32_t iLen) {
    COS_CHECK_PTR(COS_LOGSTR, hCryptoCtx);
    COS_CHECK_PTR(COS_LOGSTR, pucBuf);
    // Only whole blocks are accepted; a length of 0 passes, the loop does nothing and COS_OK is
    // returned.
    if (iLen < 0 || iLen % kBlock != 0) {
        COS_LOG_ERR(COS_LOGSTR, "err param iLen:%d", iLen);
        return COS_ERR;
    }
    for (int32_t off = 0; off < iLen; off += kBlock) BfBlock(hCryptoCtx, pucBuf + off, false);
    return COS_OK;
}

// Dispatches on iType, which must be the type the context was created with, since each branch
// reads only that cipher's schedule; an unknown type does nothing.
void Cos_CryptoEncrBlock(COS_CRYPTO hCryptoCtx, unsigned char *pucBlock, int32_t iType) {
    switch (iType) {
        case EN_COS_CRYPTO_BF: Cos_BfEncrBlock(hCryptoCtx, pucBlock); break;
        case EN_COS_CRYPTO_DES: Cos_DesEncrBlock(hCryptoCtx, pucBlock); break;
        case EN_COS_CRYPTO_DES3: Cos_Des3EncrBlock(hCryptoCtx, pucBlock); break;
        default: break;
    }
}

// Same dispatch as Cos_CryptoEncrBlock for decipherment; each branch checks the context and block
// itself.
void Cos_CryptoDecrBlock(COS_CRYPTO hCryptoCtx, unsigned char *pucBlock, int32_t iType) {
    switch (iType) {
        case EN_COS_CRYPTO_BF: Cos_BfDecrBlock(hCryptoCtx, pucBlock); break;
        case EN_COS_CRYPTO_DES: Cos_DesDecrBlock(hCryptoCtx, pucBlock); break;
        case EN_COS_CRYPTO_DES3: Cos_Des3DecrBlock(hCryptoCtx, pucBlock); break;
        default: break;
    }
}
