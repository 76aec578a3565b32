/*
 * Checks the revocation tokens that gate tool-connection work, and with them the equality of the
 * authority value that carries one and the fixed texts of the connection's errors. A token is made
 * as a root or with parents. Revoking a parent revokes its descendants, while revoking a child
 * leaves its parents and siblings active. A parent reaches its children through the observers
 * registered on it, so the tests read observerCount() to see whether links are made and dropped.
 * Children keep their parents alive, not the other way round.
 */
#include "toolconnection/vezivud_admission.h"
#include "toolconnection/vezivud_mcp_authority.h"
#include "toolconnection/vezivud_mcp_error.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace sylvarin {
namespace {

using Token = std::shared_ptr<VezivudAdmission>;

// Turns the throw from check() into a bool, and on the way pins the kind and the text a revoked
// token must report. An exception of another type is not caught here and fails the calling test.
bool revoked(const Token& token) {
  try {
    token->check();
    return false;
  } catch (const VezivudMCPError& error) {
    EXPECT_EQ(error.kind(), VezivudMCPError::Case::accountChanged);
    EXPECT_STREQ(error.what(), "Connect the signed-in Sylvarin account.");
    return true;
  }
}

TEST(VezivudAdmission, RootStaysActiveUntilRevokedAndStaysRevoked) {
  const Token root = VezivudAdmission::make();
  EXPECT_FALSE(revoked(root));
  root->revoke();
  EXPECT_TRUE(revoked(root));
  root->revoke();
  EXPECT_TRUE(revoked(root));
}

TEST(VezivudAdmission, ChildOfARevokedParentIsRevokedAtOnce) {
  const Token parent = VezivudAdmission::make();
  parent->revoke();
  const Token child = VezivudAdmission::make({parent});
  EXPECT_TRUE(revoked(child));
  // A parent that is already revoked gains no observer: the child has nothing left to wait for, so
  // a registration would only be left over.
  EXPECT_EQ(parent->observerCount(), 0u);
  // One live parent does not save it.
  const Token live = VezivudAdmission::make();
  EXPECT_TRUE(revoked(VezivudAdmission::make({live, parent})));
}

TEST(VezivudAdmission, EitherParentRevokesATwoParentChildAndNothingFlowsUpOrSideways) {
  for (int which = 0; which < 2; ++which) {
    const Token account = VezivudAdmission::make();
    const Token client = VezivudAdmission::make();
    const Token execution = VezivudAdmission::make({account, client});
    // The sibling shares both parents with the execution token, so one revocation must reach both
    // of them while the other parent stays active.
    const Token sibling = VezivudAdmission::make({account, client});
    (which == 0 ? account : client)->revoke();
    EXPECT_TRUE(revoked(execution));
    EXPECT_TRUE(revoked(sibling));
    EXPECT_EQ(revoked(account), which == 0);
    EXPECT_EQ(revoked(client), which == 1);
  }
  const Token a = VezivudAdmission::make();
  const Token b = VezivudAdmission::make();
  const Token child = VezivudAdmission::make({a, b});
  const Token sibling = VezivudAdmission::make({a, b});
  // The opposite direction: revoking one child must leave both parents, and the other child of the
  // same parents, active.
  child->revoke();
  EXPECT_FALSE(revoked(a));
  EXPECT_FALSE(revoked(b));
  EXPECT_FALSE(revoked(sibling));
}

TEST(VezivudAdmission, RevokingARootReachesAGrandchildBeforeItReturns) {
  const Token root = VezivudAdmission::make();
  const Token child = VezivudAdmission::make({root});
  const Token grandchild = VezivudAdmission::make({child});
  bool observed = false;
  ASSERT_TRUE(grandchild->observe([&] { observed = true; }).has_value());
  // Nothing waits or runs an event loop between this call and the expectations, so the revocation
  // has to pass through the child to the grandchild's observer synchronously.
  root->revoke();
  EXPECT_TRUE(observed);
  EXPECT_TRUE(revoked(grandchild));
}

TEST(VezivudAdmission, DroppedChildrenLeaveNoTraceInTheirParents) {
  const Token root = VezivudAdmission::make();
  const Token other = VezivudAdmission::make();
  for (int i = 0; i < 1000; ++i) {
    const Token child = VezivudAdmission::make({root, other});
    const Token grandchild = VezivudAdmission::make({child});
    // The count is 1, not 2, because the grandchild registers with the child alone. It is also 1
    // in the last round as in the first: had dropped children left their observers behind, it
    // would reach 1000.
    EXPECT_EQ(root->observerCount(), 1u);
  }
  EXPECT_EQ(root->observerCount(), 0u);
  EXPECT_EQ(other->observerCount(), 0u);

  // A child held only by a grandchild lives as long as the grandchild.
  Token grandchild;
  {
    const Token child = VezivudAdmission::make({root});
    // Once the block ends, the grandchild holds the only reference to the child. The link from
    // root to grandchild runs through that child, so losing it would cut the grandchild off from
    // the revocation below.
    grandchild = VezivudAdmission::make({child});
  }
  EXPECT_EQ(root->observerCount(), 1u);
  root->revoke();
  EXPECT_TRUE(revoked(grandchild));
  // Revoking again, with every child gone, does nothing further.
  grandchild.reset();
  root->revoke();
  EXPECT_TRUE(revoked(root));
}

TEST(VezivudAdmission, ObserversRunOnceAndNotAfterRemoval) {
  const Token token = VezivudAdmission::make();
  int runs = 0;
  int removedRuns = 0;
  ASSERT_TRUE(token->observe([&] { ++runs; }).has_value());
  const std::optional<QUuid> removed = token->observe([&] { ++removedRuns; });
  ASSERT_TRUE(removed.has_value());
  token->removeObserver(*removed);
  token->revoke();
  token->revoke();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(removedRuns, 0);
  // Observing a revoked token yields no id, which tells the caller that the callback was not
  // registered and that it must handle the revocation itself.
  EXPECT_FALSE(token->observe([&] { ++runs; }).has_value());
  EXPECT_EQ(token->withLock([](bool active) { return active; }), false);
}

TEST(VezivudAdmission, ARevocationRacingCreationAlwaysEndsRevoked) {
  // Every child made while another thread revokes the root must end revoked,
  // whichever side wins each race; and the threads never deadlock.
  for (int round = 0; round < 50; ++round) {
    const Token root = VezivudAdmission::make();
    std::vector<Token> children(200);
    std::atomic<bool> go{false};
    // The maker spins on the flag so that its 200 creations overlap the revocation instead of
    // starting after it. A child may be made before, during or after revoke().
    std::thread maker([&] {
      while (!go) {
      }
      for (Token& child : children) child = VezivudAdmission::make({root});
    });
    go = true;
    root->revoke();
    // The join must come before the loop below, since the maker writes to the vector without a
    // lock.
    maker.join();
    for (const Token& child : children) EXPECT_TRUE(revoked(child));
  }
}

// Each block starts again from a copy of the first value and changes one member, so an inequality
// can only come from that member. The copy shares the same token and is equal; a new token is just
// as active as the old one but makes the values differ.
TEST(VezivudMCPAuthority, ComparesTheRevocationRootByIdentity) {
  const Token root = VezivudAdmission::make();
  const QUuid generation = QUuid::createUuid();
  const VezivudMCPAuthority a{generation, QStringLiteral("owner@example.com"), QStringLiteral("c1"), root};
  VezivudMCPAuthority b = a;
  EXPECT_EQ(a, b);
  b.revocation = VezivudAdmission::make();
  EXPECT_FALSE(a == b);
  b = a;
  b.connectionID = QStringLiteral("c2");
  EXPECT_FALSE(a == b);
  b = a;
  b.generation = QUuid::createUuid();
  EXPECT_FALSE(a == b);
  b = a;
  b.email = QStringLiteral("other@example.com");
  EXPECT_FALSE(a == b);
}

// These texts reach the user as status lines, so they are compared letter by letter. The status
// code is both put into the sentence and kept for status(), as 404 shows.
TEST(VezivudMCPError, CarriesItsFixedSentences) {
  EXPECT_STREQ(VezivudMCPError::rejected(404).what(), "Sylvarin could not confirm this operation (404).");
  EXPECT_EQ(VezivudMCPError::rejected(404).status(), 404);
  EXPECT_STREQ(VezivudMCPError::remote(QStringLiteral("Tool failed.")).what(), "Tool failed.");
  EXPECT_STREQ(VezivudMCPError::reconnect().what(), "Reconnect Sylvarin.");
  EXPECT_STREQ(VezivudMCPError::busy().what(), "This account already has an Sylvarin connection running.");
  EXPECT_STREQ(VezivudMCPError::accountChanged().what(), "Connect the signed-in Sylvarin account.");
  EXPECT_STREQ(VezivudMCPError::invalidResponse().what(), "Could not verify the Sylvarin response.");
  EXPECT_EQ(VezivudMCPError::busy().description(), QStringLiteral("This account already has an Sylvarin connection running."));
}

}  // namespace
}  // namespace sylvarin
