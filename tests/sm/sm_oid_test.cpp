/*
 * Checks the mapping between the internal numbers 958 to 969, their object identifiers and the
 * library's own numbers. initsm2internalnid registers identifiers in process-wide state, so the
 * tests that depend on it call it first and must work in any order. Numbers outside the table
 * either go through to the library or are refused.
 */
#include "sm/sm_oid.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The last argument 1 asks for the dotted form even when the library knows a name for the object.
std::string dotted(const ASN1_OBJECT* obj) {
    char buf[80] = {0};
    OBJ_obj2txt(buf, sizeof buf, obj, 1);
    return buf;
}

TEST(SmOid, EveryInternalNumberMapsToItsIdentifier) {
    initsm2internalnid();
    const struct {
        int internal;
        const char* oid;
    } rows[] = {
        {958, "1.2.156.10197.1.301"},     {959, "1.2.156.10197.1.401"},
        {960, "1.2.156.10197.1.104"},     {961, "1.2.156.10197.6.1.4.2.1"},
        {962, "1.2.156.10197.6.1.4.2.2"}, {963, "1.2.156.10197.6.1.4.2.3"},
        {964, "1.2.156.10197.6.1.4.2.4"}, {965, "1.2.156.10197.6.1.4.2.5"},
        {966, "1.2.156.10197.6.1.4.2.6"}, {967, "1.2.156.10197.1.301.1"},
        {968, "1.2.156.10197.1.301.3"},   {969, "1.2.156.10197.1.501"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.internal);
        ASN1_OBJECT* obj = SM2_OBJ_nid2obj(row.internal);
        ASSERT_NE(nullptr, obj);
        EXPECT_EQ(row.oid, dotted(obj));
        const int nid = OBJ_obj2nid(obj);
        EXPECT_EQ(nid, SM2_internal2nid(row.internal));
        // The library's number for the same identifier, found independently.
        EXPECT_EQ(OBJ_txt2nid(row.oid), nid);
        // The way back covers 958 to 967 only; 968 and 969 give -1.
        EXPECT_EQ(row.internal <= 967 ? row.internal : -1, translateinternalnid(nid));
    }
    // Objects the library knows by itself are reused, not duplicated.
    EXPECT_EQ(NID_sm2, SM2_internal2nid(958));
    EXPECT_EQ(NID_sm3, SM2_internal2nid(959));
    EXPECT_EQ(NID_SM2_with_SM3, SM2_internal2nid(969));
}

TEST(SmOid, RegistrationHappensOnce) {
    initsm2internalnid();
    // Asking for 0 new numbers returns the next free one without reserving it, so an unchanged
    // value proves that the second call registered nothing.
    const int next = OBJ_new_nid(0);
    const int slot = internalsm2dataoid;
    initsm2internalnid();
    EXPECT_EQ(next, OBJ_new_nid(0));
    EXPECT_EQ(slot, internalsm2dataoid);
}

TEST(SmOid, NumbersOutsideTheTable) {
    EXPECT_EQ(nullptr, SM2_OBJ_nid2obj(970));
    EXPECT_EQ(nullptr, SM2_OBJ_nid2obj(-1));
    ASSERT_NE(nullptr, SM2_OBJ_nid2obj(NID_sha256));
    EXPECT_EQ("2.16.840.1.101.3.4.2.1", dotted(SM2_OBJ_nid2obj(NID_sha256)));
    EXPECT_EQ(-1, translateinternalnid(NID_sha256));
    EXPECT_EQ(-1, translateinternalnid(0));
}

}  // namespace
