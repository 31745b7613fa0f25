// Settings of the maker that the page shows.
/** The support address shown in the terms, the privacy policy and the guide. */
export const CONTACT_ADDRESS = "support@orvik.app";

/** The providers' own web consoles that a batch box links to: their lists of batches (Google's
 * AI Studio has none; its log page stands in). */
export const BATCH_CONSOLE_ADDRESSES: Readonly<Record<"anthropic" | "openai" | "mistral" | "google", string>> = {
  anthropic: "https://console.anthropic.com/workspaces/default/batches",
  openai: "https://platform.openai.com/batches",
  mistral: "https://console.mistral.ai/batches",
  google: "https://aistudio.google.com/logs",
};

export function fillContactAddresses(root: ParentNode = document): void {
  for (const el of root.querySelectorAll<HTMLElement>(".contact-address")) el.textContent = CONTACT_ADDRESS;
}
