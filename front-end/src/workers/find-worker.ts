// The find worker: runs a user's search pattern away from the page's thread, so a pattern that
// takes for ever is stopped by the page (it ends this worker) and the page stays responsive.
import { answer, type FindRequest } from "../screens/proof/find";

self.onmessage = (ev: MessageEvent<FindRequest>) => {
  (self as unknown as Worker).postMessage(answer(ev.data));
};
