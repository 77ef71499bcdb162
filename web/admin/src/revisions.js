// Rolling a post back to a revision. The server's rollback tells the page
// cache nothing (webhook peers rely on a rollback publishing no event), so
// after restoring a published item the screen empties the cache itself:
// the next visitor gets the restored text, not the page cached before.
// Resolves with the post as saved and, when the flush failed, its error:
// the rollback itself stands.
export async function rollbackRevision(client, postId, revisionId) {
  const post = await client.post(`/admin/posts/${encodeURIComponent(postId)}/revisions/${encodeURIComponent(revisionId)}/rollback`)
  let flushError = null
  if (post?.status === 'published') {
    try {
      await client.post('/admin/cache/flush')
    } catch (e) {
      flushError = e
    }
  }
  return { post, flushError }
}
