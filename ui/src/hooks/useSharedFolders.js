// What the PC shares: the shared folders as the native side lists them, and the
// share-entire-PC mode, with the owner's actions on them.
import { useState } from "preact/hooks";
import { invoke, openFolderDialog } from "../bridge.js";
import { withIsolated } from "../isolate.jsx";
import { loadQuietly } from "./quietLoad.js";

// `showError` puts a failed action in the banner.
export function useSharedFolders(showError) {
  const [sharedFolders, setSharedFolders] = useState([]);
  const [shareEntirePc, setShareEntirePc] = useState(false);

  const loadSharedFolders = () => loadQuietly("get_shared_folders", setSharedFolders);
  const loadShareEntirePc = () => loadQuietly("get_share_entire_pc", setShareEntirePc);

  const addFolders = async () => {
    let chosen;
    try {
      chosen = await openFolderDialog("Select Shared Folders");
    } catch (error) {
      showError(withIsolated`Folder selection failed: ${error}`);
      return;
    }
    if (chosen == null) return;
    const paths = Array.isArray(chosen) ? chosen : [chosen];
    if (paths.length === 0) return;
    // One at a time: each reply is the whole list as it stands after that folder.
    for (const path of paths) {
      try {
        setSharedFolders(await invoke("add_shared_folder", { path }));
      } catch (error) {
        showError(withIsolated`Failed to add folder [${path}]: ${error}`);
      }
    }
    // Adding a folder turns share-entire-PC off on the native side.
    setShareEntirePc(false);
  };

  const removeFolder = async (path) => {
    try {
      setSharedFolders(await invoke("remove_shared_folder", { path }));
    } catch (error) {
      showError(withIsolated`Failed to remove folder [${path}]: ${error}`);
    }
  };

  const toggleShareEntirePc = async () => {
    const enabled = !shareEntirePc;
    try {
      await invoke("set_share_entire_pc", { enabled });
      setShareEntirePc(enabled);
      // Turning the mode on replaces the shared roots on the native side.
      setSharedFolders(await invoke("get_shared_folders"));
    } catch (error) {
      showError(withIsolated`Failed to update Share Entire PC mode: ${error}`);
    }
  };

  return {
    sharedFolders,
    shareEntirePc,
    loadSharedFolders,
    loadShareEntirePc,
    addFolders,
    removeFolder,
    toggleShareEntirePc,
  };
}
