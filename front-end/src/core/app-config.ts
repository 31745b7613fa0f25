// Settings of the maker that the page shows.
/** The support address shown in the terms, the privacy policy and the guide. */
export const CONTACT_ADDRESS = "support@orvik.app";

export function fillContactAddresses(root: ParentNode = document): void {
  for (const el of root.querySelectorAll<HTMLElement>(".contact-address")) el.textContent = CONTACT_ADDRESS;
}
