'use strict';
// The double's tree as the whole synchronisations under wine read and change it.

// The present server item at a "/"-separated path below folder id, or null.
function serverItem(w, folderId, rel) {
  let it = w.tree.get(String(folderId));
  for (const name of rel.split('/')) {
    it = [...it.children].map((id) => w.tree.get(id)).find((c) => c && c.name === name && c.status === 0);
    if (!it) return null;
  }
  return it;
}

const put = (w, parentId, name, text) => w.tree.addFile(parentId, name, w.tree.blobs.putBuffer(Buffer.from(text)), w.user.userId);

module.exports = { serverItem, put };
