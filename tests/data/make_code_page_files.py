#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
# Writes the grids and templates a Windows desk saves in its own code page, without a mark:
# a few names each, and one file of a single name per page (too short to tell the page by).
import os

here = os.path.dirname(os.path.abspath(__file__))

files = {
    "cp1250": (
        "Email,Imię,Nazwisko,Miasto\r\n"
        "jan@example.pl,Jan,Kowalski,Łódź\r\n"
        "zofia@example.pl,Zofia,Wójcik,Kraków\r\n"
        "lukasz@example.pl,Łukasz,Żółtowski,Gdańsk\r\n"
        "anna@example.pl,Anna,Błaszczyk,Wrocław\r\n"
        "grzegorz@example.pl,Grzegorz,Świątek,Poznań\r\n",
        "Szanowny Panie {{Imię}},\r\n"
        "dziękujemy za zamówienie. Przesyłka wyjedzie jutro z magazynu w Łodzi,\r\n"
        "a kurier zadzwoni przed doręczeniem. Życzymy miłego dnia!\r\n",
        "Łukasz Żółć\r\n",
    ),
    "cp1251": (
        "Email,Имя,Фамилия,Город\r\n"
        "petr@example.ru,Пётр,Иванов,Москва\r\n"
        "olga@example.ru,Ольга,Смирнова,Санкт-Петербург\r\n"
        "ivan@example.ru,Иван,Кузнецов,Новосибирск\r\n"
        "maria@example.ru,Мария,Попова,Екатеринбург\r\n",
        "Здравствуйте, {{Имя}}!\r\n"
        "Благодарим вас за заказ. Посылка будет отправлена завтра со склада,\r\n"
        "курьер позвонит вам перед доставкой. Хорошего дня!\r\n",
        "Пётр\r\n",
    ),
    "cp1253": (
        "Email,Όνομα,Επώνυμο,Πόλη\r\n"
        "nikos@example.gr,Νίκος,Παπαδόπουλος,Αθήνα\r\n"
        "maria@example.gr,Μαρία,Γεωργίου,Θεσσαλονίκη\r\n"
        "eleni@example.gr,Ελένη,Οικονόμου,Πάτρα\r\n"
        "giorgos@example.gr,Γιώργος,Δημητρίου,Ηράκλειο\r\n",
        "Αγαπητέ {{Όνομα}},\r\n"
        "σας ευχαριστούμε για την παραγγελία σας. Το δέμα θα αποσταλεί αύριο\r\n"
        "από την αποθήκη και ο κούριερ θα σας τηλεφωνήσει πριν από την παράδοση.\r\n",
        "Νίκος\r\n",
    ),
    "cp1252": (
        "Email,Vorname,Nachname,Ville\r\n"
        "juergen@example.de,Jürgen,Müller,Köln\r\n"
        "francois@example.fr,François,Lefèvre,Besançon\r\n"
        "grete@example.de,Grete,Weiß,Zürich\r\n"
        "helene@example.fr,Hélène,Dupré,Orléans\r\n",
        "Sehr geehrter Herr {{Nachname}},\r\n"
        "vielen Dank für Ihre Bestellung. Das Paket verlässt morgen unser Lager in Köln;\r\n"
        "der Kurier ruft Sie vor der Zustellung an. Grüße aus Düsseldorf!\r\n",
        "Jürgen\r\n",
    ),
}

for page, (grid, template, one_name) in files.items():
    number = page[2:]
    for name, text in ((f"legacy_{number}_names.csv", grid), (f"legacy_{number}_template.txt", template),
                       (f"legacy_{number}_one_name.csv", one_name)):
        with open(os.path.join(here, name), "wb") as f:
            f.write(text.encode(page))
